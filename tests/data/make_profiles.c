/* Writes the profiles the tests embed: Display P3 and Adobe RGB (1998), and a
   grey profile (D50, gamma 2.2) that must not go with RGB pixels.
   cc make_profiles.c -llcms2 -o make_profiles && ./make_profiles */
#include <lcms2.h>

/* A nonzero srgb_curve selects the piecewise sRGB curve and gamma is then ignored; with zero, the
   curve is a pure power of gamma. */
static void write_profile(const char* path, const char* description, cmsCIExyYTRIPLE primaries, double gamma,
                          int srgb_curve) {
  const cmsCIExyY d65 = {0.3127, 0.3290, 1};
  cmsToneCurve* curve;
  if (srgb_curve) {
    /* In the order lcms2 type 4 expects: exponent, scale, offset, linear slope, threshold. Inputs
       below 0.04045 are divided by 12.92, the others give ((x + 0.055) / 1.055)^2.4. */
    const cmsFloat64Number params[] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
    curve = cmsBuildParametricToneCurve(NULL, 4, params);
  } else {
    curve = cmsBuildGamma(NULL, gamma);
  }
  /* All three channels share one curve object, so it is freed once, through curve, and not per
     array entry. */
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&d65, &primaries, curves);
  cmsMLU* mlu = cmsMLUalloc(NULL, 1);
  cmsMLUsetASCII(mlu, "en", "US", description);
  cmsWriteTag(profile, cmsSigProfileDescriptionTag, mlu);
  /* cmsWriteTag stores its own copy, so the text can be freed before the profile is saved. */
  cmsMLUfree(mlu);
  cmsSaveProfileToFile(profile, path);
  cmsCloseProfile(profile);
  cmsFreeToneCurve(curve);
}

static void write_grey_profile(const char* path) {
  cmsToneCurve* curve = cmsBuildGamma(NULL, 2.2);
  cmsHPROFILE profile = cmsCreateGrayProfile(cmsD50_xyY(), curve);
  cmsMLU* mlu = cmsMLUalloc(NULL, 1);
  cmsMLUsetASCII(mlu, "en", "US", "Grey gamma 2.2 (test profile)");
  cmsWriteTag(profile, cmsSigProfileDescriptionTag, mlu);
  cmsMLUfree(mlu);
  cmsSaveProfileToFile(profile, path);
  cmsCloseProfile(profile);
  cmsFreeToneCurve(curve);
}

int main(void) {
  const cmsCIExyYTRIPLE p3 = {{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}};
  const cmsCIExyYTRIPLE adobe = {{0.640, 0.330, 1}, {0.210, 0.710, 1}, {0.150, 0.060, 1}};
  write_profile("DisplayP3.icc", "Display P3 (test profile)", p3, 0, 1);
  /* 563 / 256 is 2.19921875, the exact Adobe RGB exponent rather than a rounded 2.2. */
  write_profile("AdobeRGB.icc", "Adobe RGB 1998 compatible (test profile)", adobe, 563.0 / 256.0, 0);
  write_grey_profile("Grey.icc");
  return 0;
}

// SPDX-License-Identifier: BSD-3-Clause
#include "site/Review.hpp"

#include "platform/FileSystem.hpp"
#include "site/Picture.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>

namespace compressor::site {
namespace {

// Renders review items into one HTML page and saves it. For each item review_html writes a
// section: facts supplies the line of numbers, crop the two enlarged windows, and relative_url the
// image links as seen from the page's folder. The style and script are fixed text that finds its
// elements by the tags and class names review_html writes, so markup, kStyle and kScript have to
// change together. Text from the items and the title goes through html_escape before it enters the
// markup.
constexpr int kZoom = 4;
constexpr int kCrop = 240;  // the side of a crop's window in CSS pixels

// Both images of a .compare box are stacked over its full area, and the clip-path hides the left
// half of the result so that the original shows there. Its 50% matches the slider's starting value
// in review_html. "pixelated" keeps the enlarged pixels of a crop as sharp squares instead of
// smoothing them.
constexpr const char* kStyle = R"(
body { font: 14px/1.4 system-ui, sans-serif; margin: 1em 2em; background: #f4f4f4; color: #222; }
section { background: #fff; margin: 0 0 2em; padding: 1em; border-radius: 4px; }
h2 { font-size: 1.1em; margin: 0 0 .3em; word-break: break-all; }
.facts { margin: 0 0 .6em; color: #555; }
.compare { position: relative; max-width: 100%; overflow: hidden; background: #ccc; }
.compare img { position: absolute; left: 0; top: 0; width: 100%; height: 100%; }
.compare .result { clip-path: inset(0 0 0 50%); }
.compare input { position: absolute; left: 0; bottom: 4px; width: 100%; margin: 0; }
.crops { display: flex; gap: 1em; margin-top: .6em; }
.crops figure { margin: 0; }
.crop { position: relative; overflow: hidden; background: #ccc; }
.crop img { position: absolute; image-rendering: pixelated; max-width: none; }
img[data-state="broken"] { outline: 3px solid #c00; }
.missing { color: #c00; font-weight: bold; }
)";

// The slider's value is the percentage cut from the result's left side: 0 shows only the result,
// 100 only the original. Setting the value from script fires no event, so the button dispatches
// "input" itself to move the clip. The images are counted on "load", when each has either arrived
// or failed; a failed one has a naturalWidth of 0.
constexpr const char* kScript = R"(
for (const box of document.querySelectorAll('.compare')) {
  const result = box.querySelector('.result'), slider = box.querySelector('input');
  slider.addEventListener('input', () => { result.style.clipPath = 'inset(0 0 0 ' + slider.value + '%)'; });
  const button = box.parentElement.querySelector('button');
  button.addEventListener('click', () => {
    slider.value = slider.value === '100' ? '0' : '100';
    slider.dispatchEvent(new Event('input'));
    button.textContent = slider.value === '100' ? 'Show the result' : 'Show the original';
  });
}
window.addEventListener('load', () => {
  let loaded = 0, broken = 0;
  for (const img of document.images) {
    const ok = img.complete && img.naturalWidth > 0;
    img.dataset.state = ok ? 'loaded' : 'broken';
    if (ok) { ++loaded; continue; }
    ++broken;
    const note = document.createElement('p');
    note.className = 'missing';
    note.textContent = 'Cannot show ' + img.getAttribute('src');
    img.closest('section').appendChild(note);
  }
  document.body.dataset.loaded = loaded;
  document.body.dataset.broken = broken;
});
)";

// The format must take exactly one double. Text beyond 63 characters is cut.
std::string fixed(double value, const char* format) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string facts(const ReviewItem& item) {
  std::string line = html_escape(item.format) + " · " + std::to_string(item.width) + "×" +
                     std::to_string(item.height) + " · " + std::to_string(item.original_bytes) + " → " +
                     std::to_string(item.result_bytes) + " bytes";
  // An original size of 0 would divide by zero, so the saving is left out then. 200000 bytes down
  // to 50000 gives 75.0%; a result larger than its original gives a negative saving.
  if (item.original_bytes > 0) {
    const double saving =
        100.0 * (1.0 - static_cast<double>(item.result_bytes) / static_cast<double>(item.original_bytes));
    line += " (saving " + fixed(saving, "%.1f") + "%)";
  }
  if (item.score && std::isfinite(*item.score)) line += " · score " + fixed(*item.score, "%.2f");
  return line;
}

// A window onto the middle of an image shown at kZoom times the result's size.
std::string crop(const std::string& url, const ReviewItem& item, const char* caption) {
  // The window is never larger than the enlarged image, and the negative offsets put the image's
  // centre on the window's centre. A 1000×30 result becomes 4000×120 in a 240×120 window, with
  // left 120 - 2000 = -1880 and top 60 - 60 = 0. The original is stretched to the same size, so
  // both crops show the same region.
  const long w = long{item.width} * kZoom, h = long{item.height} * kZoom;
  const long side_w = std::min<long>(kCrop, w), side_h = std::min<long>(kCrop, h);
  return "<figure><div class=\"crop\" style=\"width:" + std::to_string(side_w) + "px;height:" +
         std::to_string(side_h) + "px\"><img src=\"" + html_escape(url) + "\" alt=\"\" style=\"width:" +
         std::to_string(w) + "px;height:" + std::to_string(h) + "px;left:" + std::to_string(side_w / 2 - w / 2) +
         "px;top:" + std::to_string(side_h / 2 - h / 2) + "px\"></div><figcaption>" + caption + ", " +
         std::to_string(kZoom) + "×</figcaption></figure>";
}

}  // namespace

std::string relative_url(const Path& folder, const Path& file) {
  // Both paths are made absolute first because lexically_relative compares only their text, and a
  // relative path against an absolute one has no answer. Neither file has to exist for this step.
  const std::filesystem::path from = std::filesystem::absolute(folder.fs()).lexically_normal();
  const std::filesystem::path to = std::filesystem::absolute(file.fs()).lexically_normal();
  // generic_string gives "/" between components on every platform. For folder "out" and file
  // "img/a b.png" the result is "../img/a%20b.png".
  return url_path_encode(to.lexically_relative(from).generic_string());
}

std::string review_html(const std::vector<ReviewItem>& items, const Path& page_folder, std::string_view title) {
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
                    html_escape(title) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n<h1>" +
                    html_escape(title) + "</h1>\n";
  for (const ReviewItem& item : items) {
    const std::string original = relative_url(page_folder, item.original);
    const std::string result = relative_url(page_folder, item.result);
    const std::string size = "width=\"" + std::to_string(item.width) + "\" height=\"" + std::to_string(item.height) + "\"";
    out += "<section>\n<h2>" + html_escape(item.label) + "</h2>\n<p class=\"facts\">" + facts(item) + "</p>\n";
    // The images are positioned absolutely and lend the box no height, so it comes from the aspect
    // ratio, also when max-width narrows the box. The ratio's second number is kept at 1 or more.
    out += "<div class=\"compare\" style=\"width:" + std::to_string(item.width) + "px;aspect-ratio:" +
           std::to_string(item.width) + "/" + std::to_string(std::max<std::uint32_t>(item.height, 1)) + "\">";
    out += "<img class=\"original\" src=\"" + html_escape(original) + "\" " + size + " alt=\"original\">";
    // Placed after the original so that it is painted on top; the clip then uncovers the original
    // beneath it.
    out += "<img class=\"result\" src=\"" + html_escape(result) + "\" " + size + " alt=\"result\">";
    out += "<input type=\"range\" min=\"0\" max=\"100\" value=\"50\" aria-label=\"original to the left, result to "
           "the right\"></div>\n<button type=\"button\">Show the original</button>\n";
    out += "<div class=\"crops\">" + crop(original, item, "original") + crop(result, item, "result") + "</div>\n";
    out += "</section>\n";
  }
  out += "<script>" + std::string(kScript) + "</script>\n</body>\n</html>\n";
  return out;
}

void write_review(const Path& page, const std::vector<ReviewItem>& items, std::string_view title) {
  // The links are built against the page's own folder, so the page has to stay where it is written
  // relative to its images.
  const std::string text = review_html(items, page.parent(), title);
  write_file_replacing(page, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace compressor::site

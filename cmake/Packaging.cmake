# SPDX-License-Identifier: BSD-3-Clause
# `cpack -G DEB` in the build tree: imgslim (the program, its manual page and
# bash completion) and imgslim-dev (header, static libraries, CMake and
# pkg-config files). Configure with -DCMAKE_INSTALL_PREFIX=/usr for Debian's
# multiarch library directory; scripts/build-deb.sh does.
set(CPACK_PACKAGE_NAME imgslim)
set(CPACK_PACKAGE_VENDOR imgslim)
# The same name and address as the trailer line of packaging/changelog.
set(CPACK_PACKAGE_CONTACT "imgslim developers <imgslim@example.org>")
# CPack's own default summary, which it leaves out: the first line of each
# package's description below is that package's summary.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_GENERATOR DEB)
# The install steps run with the final prefix (and a staging DESTDIR), so
# compressor.pc names /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Debian revision 1 of the release: the packages are not native, so their
# changelog is changelog.Debian.gz. packaging/changelog names the same version.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME imgslim)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_SECTION graphics)
set(CPACK_COMPONENT_PROGRAM_DESCRIPTION "Make PNG and JPEG images smaller
PNG files go through pngquant; JPEG files are encoded again with mozjpeg
(built in) and optimised losslessly; either can be converted to WebP, or
made into WebP, AVIF or JPEG XL from the original pixels, resized to a box
and aimed at a perceptual score.")
# pngquant is run, not linked, so dpkg-shlibdeps cannot find it.
set(CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS pngquant)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_RECOMMENDS bash-completion)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME imgslim-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION "Library of imgslim: development files
Compress PNG and JPEG files and image bytes from C++: the C++20 library
compressor as static archives with mozjpeg, aom, libjxl and libheif, its header, and files for CMake
(find_package(compressor)) and pkg-config (compressor.pc).")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "libspng-dev, libwebp-dev, liblcms2-dev, uuid-dev, zlib1g-dev, libswscale-dev, libbrotli-dev, libdav1d-dev, libde265-dev, libgif-dev, libtiff-dev, libzopfli-dev, pkg-config | pkgconf")
set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS pngquant)

# Each package's copyright (machine-readable, with mozjpeg's terms) and
# changelog. They are Debian's files, so EXCLUDE_FROM_ALL keeps them out of a
# plain `cmake --install`; cpack installs by component and gets them.
include(GNUInstallDirs)
set(_pkg_dir "${PROJECT_SOURCE_DIR}/packaging")
add_custom_command(OUTPUT changelog.Debian.gz
                   COMMAND gzip -9 -n -c "${_pkg_dir}/changelog" > changelog.Debian.gz
                   DEPENDS "${_pkg_dir}/changelog")
add_custom_target(imgslim_deb_changelog ALL DEPENDS changelog.Debian.gz)
foreach(_component program dev)
  string(TOUPPER ${_component} _upper)
  set(_doc "${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${_upper}_PACKAGE_NAME}")
  install(FILES "${_pkg_dir}/copyright" "${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz"
          DESTINATION "${_doc}" COMPONENT ${_component} EXCLUDE_FROM_ALL)
endforeach()
# The static mozjpeg in the program is deliberate; see the file's comment.
install(FILES "${_pkg_dir}/lintian-overrides" DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides"
        RENAME imgslim COMPONENT program EXCLUDE_FROM_ALL)

include(CPack)

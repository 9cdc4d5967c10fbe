# The Debian package of the installed tree (cpack -G DEB in the build folder):
# everything `cmake --install` lays out, under /usr. Its dependencies are
# those of the installed programs and libraries (dpkg-shlibdeps) and the
# packages that nothing links: libmpv, loaded by its file name when the first
# song plays, the QML modules the views import, the image-format plugins of
# the covers and the CJK fonts of the texts.

# `cmake --install` and cpack install what is built (tools/package.sh builds
# the program, its libraries and its icons), without building every test first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_PACKAGE_NAME lirra-music)
set(CPACK_PACKAGE_VENDOR "Lirra Music")
# The maintainer's address is not known yet: a placeholder on a reserved
# domain.
set(LIRRA_PACKAGE_CONTACT "Lirra Music developers <dev@lirra.example>" CACHE STRING
    "Maintainer of the Debian package")
set(CPACK_PACKAGE_CONTACT "${LIRRA_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "music player with its own peer-to-peer download and cache engine")
set(CPACK_PACKAGE_DESCRIPTION
    "Lirra Music plays the music service's catalogue, with word-timed lyrics and a\n"
    "desktop-lyric window. Every song plays through Meshload, the player's own\n"
    "download and cache engine: it fetches the song from the CDN and from other\n"
    "players, checks every block against its digest and keeps it in a local cache.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Debian wants its binaries stripped whole (the crash kit then names functions
# from the dynamic symbol tables only); `cmake --install` alone removes the
# line tables and keeps the symbol tables (host/CMakeLists.txt).
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The libraries are in the library folder: a shlibs file names libmeshload
# for the programs built against it, and the loader's cache is renewed
# through dpkg's trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian-triggers ${CMAKE_BINARY_DIR}/package/triggers COPYONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/package/triggers)
string(REGEX REPLACE "^libmpv\\.so\\.([0-9]+)$" "libmpv\\1" LIRRA_LIBMPV_PACKAGE "${LIRRA_LIBMPV_SONAME}")
string(JOIN ", " CPACK_DEBIAN_PACKAGE_DEPENDS
  ${LIRRA_LIBMPV_PACKAGE}
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtquick-templates qml6-module-qtqml-workerscript
  qml6-module-qt5compat-graphicaleffects qml6-module-qtquick-shapes
  qt6-image-formats-plugins fonts-noto-cjk)
include(CPack)

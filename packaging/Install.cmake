# Orvik as a desktop application: what is installed (the executable, its
# desktop entry, AppStream metainfo and icons), the Debian package built from
# that (CPack, scripts/package), and the bundle settings of a macOS build.
#
# Only the product is installed, as the component "orvik": orvik-render,
# orvik-bake, the tests, the benchmarks and maker/ stay in the build tree and
# the repository. The package carries the host's build settings as they are
# in this tree, so a maker packages its own deployment by configuring it.

include(GNUInstallDirs)

# The application's id names the desktop entry, the metainfo, the icon and
# the macOS bundle. The default is the reverse of the placeholder domain the
# default servers live under; a maker sets its own, e.g. com.example.Orvik.
set(ORVIK_APP_ID "test.orvik.Orvik" CACHE STRING
  "Reverse-domain application id (desktop entry, metainfo, icon, bundle identifier)")
set(ORVIK_MAINTAINER "Orvik <maker@orvik.test>" CACHE STRING
  "Who ships this build, as \"Name <address>\": the package's maintainer and the metainfo's developer")
set(ORVIK_HOMEPAGE "https://orvik.test" CACHE STRING "The product's web page, named by the package and the metainfo")
set(ORVIK_SCREENSHOT_URL "" CACHE STRING
  "Address of the screenshot the metainfo names; empty for <ORVIK_HOMEPAGE>/screenshots/setup-page.png")
# Every build that reaches users gets a higher number: the package's
# version is the project's plus "+N", which apt sorts after an earlier N.
set(ORVIK_BUILD_NUMBER 0 CACHE STRING "The build's number, a whole number: the package version is VERSION+N")

# Desktop entry and metainfo file names are the id; an id that is not a
# dotted name of at least two parts makes files that desktops ignore.
if(NOT ORVIK_APP_ID MATCHES "^[A-Za-z_][A-Za-z0-9_]*(\\.[A-Za-z_][A-Za-z0-9_]*)+$")
  message(FATAL_ERROR "ORVIK_APP_ID: a reverse-domain name such as com.example.Orvik, not \"${ORVIK_APP_ID}\"")
endif()
# The host names its desktop entry to the window system (the app id on
# Wayland), so the desktop can match the window to the menu's entry.
target_compile_definitions(orvik PRIVATE ORVIK_APP_ID="${ORVIK_APP_ID}")
if(NOT ORVIK_BUILD_NUMBER MATCHES "^(0|[1-9][0-9]*)$")
  message(FATAL_ERROR "ORVIK_BUILD_NUMBER: a whole number such as 7, not \"${ORVIK_BUILD_NUMBER}\"")
endif()
set(ORVIK_PACKAGE_VERSION "${PROJECT_VERSION}+${ORVIK_BUILD_NUMBER}")
if(NOT ORVIK_MAINTAINER MATCHES "^[^<>]+ <[^<> ]+@[^<> ]+>$")
  message(FATAL_ERROR "ORVIK_MAINTAINER: \"Name <address>\", not \"${ORVIK_MAINTAINER}\"")
endif()
set(_orvik_screenshot "${ORVIK_SCREENSHOT_URL}")
if(NOT _orvik_screenshot)
  set(_orvik_screenshot "${ORVIK_HOMEPAGE}/screenshots/setup-page.png")
endif()
foreach(_orvik_url IN ITEMS "${ORVIK_HOMEPAGE}" "${_orvik_screenshot}")
  if(NOT _orvik_url MATCHES "^https?://[^ ]+$")
    message(FATAL_ERROR "ORVIK_HOMEPAGE, ORVIK_SCREENSHOT_URL: an http(s) address, not \"${_orvik_url}\"")
  endif()
endforeach()

# Values that go into XML text.
function(_orvik_xml_text out text)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
string(REGEX REPLACE " <.*$" "" _orvik_developer "${ORVIK_MAINTAINER}")
_orvik_xml_text(_orvik_developer_xml "${_orvik_developer}")
_orvik_xml_text(_orvik_homepage_xml "${ORVIK_HOMEPAGE}")
_orvik_xml_text(_orvik_screenshot_xml "${_orvik_screenshot}")

set(_orvik_packaging "${CMAKE_BINARY_DIR}/packaging")
set(_orvik_desktop "${_orvik_packaging}/${ORVIK_APP_ID}.desktop")
set(_orvik_metainfo "${_orvik_packaging}/${ORVIK_APP_ID}.metainfo.xml")
set(_orvik_svg "${CMAKE_CURRENT_LIST_DIR}/orvik.svg")
configure_file("${CMAKE_CURRENT_LIST_DIR}/orvik.desktop.in" "${_orvik_desktop}" @ONLY)
configure_file("${CMAKE_CURRENT_LIST_DIR}/orvik.metainfo.xml.in" "${_orvik_metainfo}" @ONLY)

# --- macOS: the application bundle ------------------------------------------
# A macOS build makes orvik an application bundle whose Info.plist is
# packaging/Info.plist.in filled in from the target's properties below;
# elsewhere the same values are filled in here too, so that the tests can
# check the file on any system.
set(ORVIK_MACOS_MINIMUM 14.0)
if(APPLE)
  # Compile flags take this directory's final value, so the host's targets
  # get the product's minimum even though it is set after project().
  if(NOT CMAKE_OSX_DEPLOYMENT_TARGET)
    set(CMAKE_OSX_DEPLOYMENT_TARGET "${ORVIK_MACOS_MINIMUM}")
  elseif(CMAKE_OSX_DEPLOYMENT_TARGET VERSION_LESS ORVIK_MACOS_MINIMUM)
    message(WARNING "CMAKE_OSX_DEPLOYMENT_TARGET ${CMAKE_OSX_DEPLOYMENT_TARGET}: Orvik needs macOS ${ORVIK_MACOS_MINIMUM} or later")
  else()
    set(ORVIK_MACOS_MINIMUM "${CMAKE_OSX_DEPLOYMENT_TARGET}")
  endif()
  set_target_properties(orvik PROPERTIES
    MACOSX_BUNDLE TRUE
    MACOSX_BUNDLE_INFO_PLIST "${CMAKE_CURRENT_LIST_DIR}/Info.plist.in"
    MACOSX_BUNDLE_GUI_IDENTIFIER "${ORVIK_APP_ID}"
    MACOSX_BUNDLE_BUNDLE_NAME "Orvik"
    MACOSX_BUNDLE_BUNDLE_VERSION "${PROJECT_VERSION}"
    MACOSX_BUNDLE_SHORT_VERSION_STRING "${PROJECT_VERSION}")
  install(TARGETS orvik BUNDLE DESTINATION . COMPONENT orvik)
else()
  set(MACOSX_BUNDLE_EXECUTABLE_NAME orvik)
  set(MACOSX_BUNDLE_GUI_IDENTIFIER "${ORVIK_APP_ID}")
  set(MACOSX_BUNDLE_BUNDLE_NAME "Orvik")
  set(MACOSX_BUNDLE_BUNDLE_VERSION "${PROJECT_VERSION}")
  set(MACOSX_BUNDLE_SHORT_VERSION_STRING "${PROJECT_VERSION}")
  configure_file("${CMAKE_CURRENT_LIST_DIR}/Info.plist.in" "${_orvik_packaging}/Info.plist")
endif()

# --- Linux: files where desktops look for them ------------------------------
set(_orvik_icon_sizes 16 24 32 48 64 128 256 512)
if(UNIX AND NOT APPLE)
  set(_orvik_icons "${CMAKE_INSTALL_DATADIR}/icons/hicolor")
  install(TARGETS orvik RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT orvik)
  install(FILES "${_orvik_desktop}" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications" COMPONENT orvik)
  install(FILES "${_orvik_metainfo}" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo" COMPONENT orvik)
  install(FILES "${_orvik_svg}" DESTINATION "${_orvik_icons}/scalable/apps"
          RENAME "${ORVIK_APP_ID}.svg" COMPONENT orvik)

  # The PNG sizes, rendered from the SVG when the host is built. Without the
  # rasteriser the host still builds, but installing stops rather than
  # leaving menus that cannot draw a scalable icon without one.
  find_program(ORVIK_RSVG_CONVERT rsvg-convert DOC "SVG rasteriser for the icon's PNG sizes (librsvg2-bin)")
  if(ORVIK_RSVG_CONVERT)
    set(_orvik_pngs)
    foreach(_orvik_size IN LISTS _orvik_icon_sizes)
      set(_orvik_dir "${_orvik_packaging}/icons/${_orvik_size}x${_orvik_size}/apps")
      set(_orvik_png "${_orvik_dir}/${ORVIK_APP_ID}.png")
      add_custom_command(
        OUTPUT "${_orvik_png}"
        COMMAND "${CMAKE_COMMAND}" -E make_directory "${_orvik_dir}"
        COMMAND "${ORVIK_RSVG_CONVERT}" --width ${_orvik_size} --height ${_orvik_size}
                --output "${_orvik_png}" "${_orvik_svg}"
        DEPENDS "${_orvik_svg}"
        COMMENT "Rendering the ${_orvik_size}x${_orvik_size} icon"
        VERBATIM)
      list(APPEND _orvik_pngs "${_orvik_png}")
      install(FILES "${_orvik_png}" DESTINATION "${_orvik_icons}/${_orvik_size}x${_orvik_size}/apps" COMPONENT orvik)
    endforeach()
    add_custom_target(orvik-icons ALL DEPENDS ${_orvik_pngs})
  else()
    message(WARNING "rsvg-convert not found (librsvg2-bin, see scripts/deps): "
                    "the host builds, but installing and packaging it will stop")
    install(CODE "message(FATAL_ERROR \"The icon's PNG sizes were not rendered: install librsvg2-bin (scripts/deps) and configure again\")"
            COMPONENT orvik)
  endif()
endif()

# --- Debian's documentation: copyright, changelog, manual page --------------
# The changelog and the manual page are dated from SOURCE_DATE_EPOCH, or else
# from the commit, and compressed with gzip -9n (no name, no time), so that
# two builds of one version carry the same bytes: the apt repository refuses
# a published version whose bytes changed.
if(UNIX AND NOT APPLE)
  find_program(ORVIK_GZIP gzip REQUIRED)
  set(_orvik_epoch "$ENV{SOURCE_DATE_EPOCH}")
  if(_orvik_epoch STREQUAL "")
    execute_process(COMMAND git -C "${PROJECT_SOURCE_DIR}" log -1 --format=%ct
                    OUTPUT_VARIABLE _orvik_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT _orvik_epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH: set it to the release's time in seconds (no git commit to date "
                        "the changelog from here), not \"${_orvik_epoch}\"")
  endif()
  # string(TIMESTAMP) reads the time from SOURCE_DATE_EPOCH.
  set(_orvik_epoch_given "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} "${_orvik_epoch}")
  string(TIMESTAMP ORVIK_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  string(TIMESTAMP ORVIK_CHANGELOG_DAY "%Y-%m-%d" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${_orvik_epoch_given}")

  set(_orvik_docs "${_orvik_packaging}/doc")
  configure_file("${CMAKE_CURRENT_LIST_DIR}/changelog.in" "${_orvik_docs}/changelog" @ONLY)
  configure_file("${CMAKE_CURRENT_LIST_DIR}/orvik.1.in" "${_orvik_docs}/orvik.1" @ONLY)
  foreach(_orvik_doc IN ITEMS changelog orvik.1)
    add_custom_command(
      OUTPUT "${_orvik_docs}/${_orvik_doc}.gz"
      COMMAND "${ORVIK_GZIP}" -9n --force --keep "${_orvik_docs}/${_orvik_doc}"
      DEPENDS "${_orvik_docs}/${_orvik_doc}"
      COMMENT "Compressing ${_orvik_doc}"
      VERBATIM)
  endforeach()
  add_custom_target(orvik-docs ALL DEPENDS "${_orvik_docs}/changelog.gz" "${_orvik_docs}/orvik.1.gz")
  install(FILES "${CMAKE_CURRENT_LIST_DIR}/copyright" "${_orvik_docs}/changelog.gz"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/orvik" COMPONENT orvik)
  install(FILES "${_orvik_docs}/orvik.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT orvik)
endif()

# What the package tests need to know about this tree, read when they run.
string(REPLACE ";" ", " _orvik_sizes_json "${_orvik_icon_sizes}")
file(CONFIGURE OUTPUT "${_orvik_packaging}/layout.json" CONTENT [[{
  "app_id": "@ORVIK_APP_ID@",
  "version": "@PROJECT_VERSION@",
  "package_version": "@ORVIK_PACKAGE_VERSION@",
  "desktop": "@_orvik_desktop@",
  "metainfo": "@_orvik_metainfo@",
  "svg": "@_orvik_svg@",
  "plist": "@_orvik_packaging@/Info.plist",
  "macos_minimum": "@ORVIK_MACOS_MINIMUM@",
  "icon_sizes": [@_orvik_sizes_json@],
  "manual": "@_orvik_docs@/orvik.1"
}
]] @ONLY)

# --- The package ------------------------------------------------------------
set(CPACK_VERBATIM_VARIABLES TRUE)
set(CPACK_PACKAGE_NAME orvik)
set(CPACK_PACKAGE_VENDOR "${_orvik_developer}")
set(CPACK_PACKAGE_CONTACT "${ORVIK_MAINTAINER}")
set(CPACK_PACKAGE_VERSION "${ORVIK_PACKAGE_VERSION}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${ORVIK_HOMEPAGE}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Sets up and runs the maker's core")
set(CPACK_PACKAGE_DESCRIPTION "Orvik is one small window that installs its own Python runtime and
libraries, checked against digests built into the program, and then
fetches, verifies and runs the maker's signed core from memory, showing
its pages.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY Orvik)
# Only the product's own files, whatever else the tree may install.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};Orvik;orvik;/")
set(CPACK_STRIP_FILES TRUE)
if(APPLE)
  set(CPACK_GENERATOR DragNDrop)
else()
  set(CPACK_GENERATOR DEB)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Opening the emulator's web page goes through xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
# A source package of the working tree must never carry the demo's keys
# (state/) or build trees.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\.git/" "/state/" "/build[^/]*/" "__pycache__" "\\.pyc$")
include(CPack)

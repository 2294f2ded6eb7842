# The installed layout of a packaged build and its Debian package.
#
#   <prefix>/bin/lumetto                               the program
#   <prefix>/share/lumetto/app/UI/main-*.css           the stylesheets   } the resource base,
#   <prefix>/share/lumetto/app/Assets/app-logo.png     the logo          } found from bin/
#   <prefix>/share/applications, icons/hicolor, metainfo, man, doc       the desktop's own places
#
# `cmake --install` (with DESTDIR for a staged install) lays it out;
# `cpack -G DEB` in the build folder packs it into lumetto_<version>_<arch>.deb.

set(LUMETTO_APP_ID io.lumetto.Lumetto)
set(LUMETTO_PACKAGE_MAINTAINER "The Lumetto developers <${LUMETTO_DEFAULT_SUPPORT_EMAIL}>" CACHE STRING
    "Maintainer named in the Debian package")
set(LUMETTO_FULL_RESOURCE_DIR "${CMAKE_INSTALL_PREFIX}/${LUMETTO_RESOURCE_INSTALL_DIR}")
set(LUMETTO_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(LUMETTO_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)

install(TARGETS lumetto RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/app/UI/main-dark.css ${CMAKE_SOURCE_DIR}/app/UI/main-light.css
        DESTINATION ${LUMETTO_RESOURCE_INSTALL_DIR}/app/UI)
install(FILES ${CMAKE_SOURCE_DIR}/app/Assets/app-logo.png DESTINATION ${LUMETTO_RESOURCE_INSTALL_DIR}/app/Assets)
# The documents the login window links to, once the project has them.
foreach(document "Terms and Conditions of Use.pdf" "Privacy Policy.pdf")
  if(EXISTS "${CMAKE_SOURCE_DIR}/${document}")
    install(FILES "${CMAKE_SOURCE_DIR}/${document}" DESTINATION ${LUMETTO_RESOURCE_INSTALL_DIR})
  endif()
endforeach()

if(NOT (UNIX AND NOT APPLE))
  return()
endif()

# --- the desktop's places: menu entry, icons, software-centre metadata, manual ----
install(FILES ${LUMETTO_PACKAGING_DIR}/${LUMETTO_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# Drawn by scripts/draw_logo.py --icons at the usual sizes.
install(DIRECTORY ${LUMETTO_PACKAGING_DIR}/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
configure_file(${LUMETTO_PACKAGING_DIR}/${LUMETTO_APP_ID}.metainfo.xml
               ${LUMETTO_PACKAGING_OUT}/${LUMETTO_APP_ID}.metainfo.xml @ONLY)
install(FILES ${LUMETTO_PACKAGING_OUT}/${LUMETTO_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Debian keeps manual pages and changelogs compressed, without time stamps
# (gzip -n), so that a rebuild gives the same package.
set(LUMETTO_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/lumetto)
configure_file(${LUMETTO_PACKAGING_DIR}/lumetto.1 ${LUMETTO_PACKAGING_OUT}/lumetto.1 @ONLY)
configure_file(${LUMETTO_PACKAGING_DIR}/changelog ${LUMETTO_PACKAGING_OUT}/changelog @ONLY)
configure_file(${LUMETTO_PACKAGING_DIR}/copyright ${LUMETTO_PACKAGING_OUT}/copyright @ONLY)
set(LUMETTO_COMPRESSED "")
foreach(name lumetto.1 changelog)
  add_custom_command(
    OUTPUT ${LUMETTO_PACKAGING_OUT}/${name}.gz
    COMMAND gzip -9nfk ${LUMETTO_PACKAGING_OUT}/${name}
    DEPENDS ${LUMETTO_PACKAGING_OUT}/${name}
    VERBATIM)
  list(APPEND LUMETTO_COMPRESSED ${LUMETTO_PACKAGING_OUT}/${name}.gz)
endforeach()
add_custom_target(lumetto_packaging_files ALL DEPENDS ${LUMETTO_COMPRESSED})
install(FILES ${LUMETTO_PACKAGING_OUT}/lumetto.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${LUMETTO_PACKAGING_OUT}/changelog.gz ${LUMETTO_PACKAGING_OUT}/copyright DESTINATION ${LUMETTO_DOC_DIR})

# --- the Debian package ---------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumetto)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Lumetto developers")
set(CPACK_PACKAGE_CONTACT ${LUMETTO_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${LUMETTO_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "turns the music you listen to into generated pictures
Lumetto follows the song playing on Spotify, Apple Music or from your own
audio files and shows a running stream of pictures for it: a language model
writes image prompts from the song, its lyrics and the visual style you chose,
and a text-to-image service paints them. Sixteen styles, feedback that steers
the next pictures, and a picture history to browse or show full screen.")
# The libraries come from dpkg-shlibdeps. What the program loads or starts
# at run time without linking it: the fonts of the controls' symbols and
# emoji, the media service and GStreamer elements that play local files,
# lsof and kill for the Spotify sign-in listener, and the CA certificates.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "fonts-dejavu-core, fonts-symbola, fonts-noto-color-emoji, libqt5multimedia5-plugins, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, lsof, procps, ca-certificates")
# Picture formats beyond PNG and JPEG, such as WebP.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt5-image-formats-plugins")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# Installation, desktop integration and the Debian package of the console.
#
#   cmake --install <build> [--prefix DIR]   installs the console, the simulated head, the desktop
#                                             entry, the icons and the AppStream metainfo
#   cd <build> && cpack -G DEB                makes test-drav_<version>_<arch>.deb (needs dpkg-dev)
#
# Included at the end of the top-level CMakeLists.txt, after every target is defined.

include(GNUInstallDirs)

# The reverse-DNS name of the console on the desktop: the desktop entry and the metainfo are named
# after it, and the metainfo's launchable points at the desktop entry by it.
set(DRAV_APP_ID "io.github.testdrav.Test_DRAV")
set(DRAV_ICON_NAME "test_drav")

install(TARGETS Test_DRAV RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET drav-head-sim)
  install(TARGETS drav-head-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(FILES ${PROJECT_SOURCE_DIR}/packaging/${DRAV_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/${DRAV_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(size IN ITEMS 16 32 48)
  install(FILES ${PROJECT_SOURCE_DIR}/window/res/test_drav_${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ${DRAV_ICON_NAME}.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/window/res/test_drav.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${DRAV_ICON_NAME}.svg)

# The shipped programs and the libraries in them are built with the hardening that Debian gives its own
# packages (dpkg-buildflags): fortified libc calls, a stack protector, and relocations made read-only
# at start. Optimised builds only, as fortification needs the optimiser; a sanitizer build has checks
# of its own.
if(DRAV_SANITIZE STREQUAL "")
  set(drav_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  foreach(target IN ITEMS drav_protocol drav_engine drav_script drav_platform drav_window Test_DRAV drav drav_sim drav-head-sim
                         drav_gateway drav-gateway)
    if(TARGET ${target})
      target_compile_options(${target} PRIVATE
                             "$<${drav_optimised}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2;-fstack-protector-strong>")
    endif()
  endforeach()
  foreach(program IN ITEMS Test_DRAV drav drav-head-sim drav-gateway)
    if(TARGET ${program})
      target_link_options(${program} PRIVATE "$<${drav_optimised}:LINKER:-z,relro,-z,now>")
    endif()
  endforeach()
endif()

# Manual pages, one per program: man/<page> is installed gzipped into the section its name ends in.
# A new program's page is one more entry here.
set(DRAV_MAN_PAGES Test_DRAV.1 drav-head-sim.1 drav.1 drav-gateway.8)

# The package's documentation: the Debian changelog (gzipped) and the machine-readable copyright.
set(DRAV_PACKAGE_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/test-drav)

# Compressed without a name or time stamp (-n), so that the same source gives the same package.
find_program(DRAV_GZIP gzip REQUIRED)
set(drav_gzipped_docs)
function(drav_gzip source output)
  cmake_path(GET output PARENT_PATH folder)
  cmake_path(GET output STEM LAST_ONLY plain)
  add_custom_command(OUTPUT ${output}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
                     COMMAND ${CMAKE_COMMAND} -E copy ${source} ${folder}/${plain}
                     COMMAND ${DRAV_GZIP} -n -9 -f ${folder}/${plain}
                     DEPENDS ${source}
                     VERBATIM)
  set(drav_gzipped_docs ${drav_gzipped_docs} ${output} PARENT_SCOPE)
endfunction()

foreach(page IN LISTS DRAV_MAN_PAGES)
  string(REGEX MATCH "[1-9]$" section "${page}")
  drav_gzip(${PROJECT_SOURCE_DIR}/man/${page} ${PROJECT_BINARY_DIR}/doc/man/${page}.gz)
  install(FILES ${PROJECT_BINARY_DIR}/doc/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
drav_gzip(${PROJECT_SOURCE_DIR}/packaging/changelog ${PROJECT_BINARY_DIR}/doc/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/doc/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${DRAV_PACKAGE_DOCDIR})
add_custom_target(drav_docs ALL DEPENDS ${drav_gzipped_docs})

# drav, the command-line face of the engine, beside the console.
if(TARGET drav)
  install(TARGETS drav RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The simulated head's tiles as colour standards, for drav --colour --standards.
  install(FILES ${PROJECT_SOURCE_DIR}/examples/tiles.standards DESTINATION ${DRAV_PACKAGE_DOCDIR}/examples)
endif()

# drav-gateway, its systemd unit and its commented example configuration.
if(TARGET drav-gateway)
  install(TARGETS drav-gateway RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/drav-gateway.service DESTINATION lib/systemd/system)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/drav-gateway.conf DESTINATION ${DRAV_PACKAGE_DOCDIR}/examples)
  # The configuration the service starts with (no head yet), a conffile: an upgrade keeps the user's edits.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/drav-gateway.conf DESTINATION /etc/drav-gateway)
  file(WRITE ${PROJECT_BINARY_DIR}/debian/conffiles "/etc/drav-gateway/drav-gateway.conf\n")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/conffiles)
endif()

# --- Debian package ---
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "test-drav")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The Test_DRAV team")
set(CPACK_PACKAGE_CONTACT "Test_DRAV team <test-drav@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "test console for an in-line colour-measurement sensor head")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION "electronics")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# dpkg-shlibdeps (from dpkg-dev) reads the libraries the executables link and writes Depends:
# libqt6widgets6, libqt6gui6, libqt6core6, libre2-9 (Find's regular expressions), libc6, libstdc++6 and so on.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt draws through X11 (XWayland on a Wayland desktop) with what libqt6gui6 brings; the Wayland
# plugin is a choice of the user.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The long description; CPack puts the summary above it as the synopsis line.
set(CPACK_PACKAGE_DESCRIPTION
    "Test_DRAV drives an in-line colour-measurement sensor head (a spectrophotometer
head) over TCP/IP: readings, measurement runs, voltage and temperature queries,
tile standardization, predefined and free commands, a periodic cleanliness
test, and a numbered log of every command and reply that can be saved to a
text file. A measurement view plots the values of the latest reading.
.
The package also holds drav-head-sim, a simulated sensor head that listens on
the local machine, so that the console can be tried without the instrument,
and drav-gateway, a service that drives a fleet of heads from one process and
publishes their readings, statuses and command results to an MQTT broker.")

include(CPack)

# --- Package test: builds the .deb into a temporary folder and checks what it holds ---
if(BUILD_TESTING)
  find_program(DRAV_BASH bash)
  if(DRAV_BASH)
    if(TARGET drav-head-sim)
      set(drav_with_sim 1)
    else()
      set(drav_with_sim 0)
    endif()
    add_test(NAME package_deb
             COMMAND ${DRAV_BASH} ${PROJECT_SOURCE_DIR}/packaging/test-package.sh
                     ${PROJECT_BINARY_DIR} ${PROJECT_VERSION} ${DRAV_APP_ID} ${DRAV_ICON_NAME} ${drav_with_sim})
    set_tests_properties(package_deb PROPERTIES
      SKIP_RETURN_CODE 77
      TIMEOUT 300
      LABELS package)
  endif()
endif()

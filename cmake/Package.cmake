# The release packages, made by CPack from the installation (scripts/package):
#   TQ_PACKAGE=DEB  tqutilities_<version>_<arch>.deb, for a /usr prefix: the
#                   Debian copyright and changelog files in
#                   share/doc/tqutilities, dependencies found by dpkg-shlibdeps
#   TQ_PACKAGE=ZIP  TQUtilities-<version>-win32.zip: one folder with bin/,
#                   include/, lib/, README.md and LICENSE, and python/ with
#                   the wheel TQ_PYTHON_WHEEL when it is given
# Without TQ_PACKAGE, an installation gets the licence and the README in its
# documentation folder.

set(TQ_PACKAGE "" CACHE STRING "Package layout to install and make with CPack: DEB, ZIP or empty")
set(tqContact "TQUtilities developers <tqutilities@example.org>")
set(tqSummary "take turns on a shared local database with the other processes of this machine")

if(TQ_PACKAGE STREQUAL "DEB")
  set(tqDocDir ${CMAKE_INSTALL_DATADIR}/doc/tqutilities)
  # debian/copyright in the machine-readable format, its licence text the
  # LICENSE file's (MIT, which Debian calls Expat).
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE tqLicense)
  string(REGEX REPLACE "^MIT License\n\nCopyright \\(c\\) ([^\n]*)\n\n" "" tqLicenseBody "${tqLicense}")
  set(tqHolder "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "\n+$" "" tqLicenseBody "${tqLicenseBody}")
  string(REGEX REPLACE "\n\n" "\n.\n" tqLicenseBody "${tqLicenseBody}")
  string(REGEX REPLACE "\n" "\n " tqLicenseBody "${tqLicenseBody}")
  file(WRITE ${PROJECT_BINARY_DIR}/package/copyright
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: TQUtilities\n"
    "\n"
    "Files: *\n"
    "Copyright: ${tqHolder}\n"
    "License: Expat\n"
    " ${tqLicenseBody}\n")
  # A native package's changelog: one entry for this version.
  string(TIMESTAMP tqDate "%a, %d %b %Y %H:%M:%S +0000" UTC)
  file(WRITE ${PROJECT_BINARY_DIR}/package/changelog
    "tqutilities (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
    "  * Release ${PROJECT_VERSION}.\n\n"
    " -- ${tqContact}  ${tqDate}\n")
  execute_process(COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/package/changelog COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${PROJECT_BINARY_DIR}/package/copyright ${PROJECT_BINARY_DIR}/package/changelog.gz
                ${PROJECT_SOURCE_DIR}/README.md
          DESTINATION ${tqDocDir})
elseif(TQ_PACKAGE STREQUAL "ZIP")
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
  set(TQ_PYTHON_WHEEL "" CACHE FILEPATH "The Python package's wheel, for the zip's python/ folder")
  if(TQ_PYTHON_WHEEL)
    install(FILES ${TQ_PYTHON_WHEEL} ${PROJECT_SOURCE_DIR}/python/README.md DESTINATION python)
  endif()
elseif(TQ_PACKAGE STREQUAL "")
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
  return()
else()
  message(FATAL_ERROR "TQ_PACKAGE is DEB, ZIP or empty, not ${TQ_PACKAGE}")
endif()

set(CPACK_PACKAGE_NAME TQUtilities)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The TQUtilities developers")
set(CPACK_PACKAGE_CONTACT "${tqContact}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${tqSummary}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

if(TQ_PACKAGE STREQUAL "DEB")
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_PACKAGE_NAME tqutilities)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${tqContact}")
  set(CPACK_PACKAGE_DESCRIPTION "Processes that synchronise with one local database call
TQLocalDatabaseRetain with a mutex name before they work on it and
TQLocalDatabaseRelease afterwards: the library waits in bounded waits that
double and gives up after 510 seconds. The package holds the shared
library, its C header and C++ guard, a pkg-config file and a CMake
package, tqlock (run a command under the lock) and ulvakit-defaults (the
preference that turns the diagnostic log on).")
  # Dependencies on the C and C++ runtimes, as dpkg-shlibdeps finds them; the
  # private libraries are found in the package itself.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_INSTALL_FULL_LIBDIR}/tqutilities)
  # libTQUtilities.so.1's shlibs entry, and the ldconfig trigger that Debian
  # runs for a package with a public shared library (instead of maintainer
  # scripts that call ldconfig).
  file(WRITE ${PROJECT_BINARY_DIR}/package/shlibs
    "libTQUtilities ${PROJECT_VERSION_MAJOR} tqutilities (>= ${PROJECT_VERSION})\n")
  file(WRITE ${PROJECT_BINARY_DIR}/package/triggers "activate-noawait ldconfig\n")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/package/shlibs ${PROJECT_BINARY_DIR}/package/triggers)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
else()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME TQUtilities-${PROJECT_VERSION}-win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()

include(CPack)

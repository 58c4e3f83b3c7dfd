# The Windows release package, made by CPack from the installation
# (scripts/package):
#   TQ_PACKAGE=ZIP  TQUtilities-<version>-win32.zip: one folder with bin/,
#                   include/, lib/, README.md and LICENSE, and python/ with
#                   the wheel TQ_PYTHON_WHEEL when it is given
# Without TQ_PACKAGE, an installation gets the licence and the README in its
# documentation folder. The Debian packages are made by Debian's own tools
# from debian/, on such an installation.

set(TQ_PACKAGE "" CACHE STRING "Package layout to install and make with CPack: ZIP or empty")
set(tqContact "TQUtilities developers <tqutilities@example.org>")
set(tqSummary "take turns on a shared local database with the other processes of this machine")

if(TQ_PACKAGE STREQUAL "ZIP")
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
  set(TQ_PYTHON_WHEEL "" CACHE FILEPATH "The Python package's wheel, for the zip's python/ folder")
  if(TQ_PYTHON_WHEEL)
    install(FILES ${TQ_PYTHON_WHEEL} ${PROJECT_SOURCE_DIR}/python/README.md DESTINATION python)
  endif()
elseif(TQ_PACKAGE STREQUAL "")
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
  return()
else()
  message(FATAL_ERROR "TQ_PACKAGE is ZIP or empty, not ${TQ_PACKAGE}")
endif()

set(CPACK_PACKAGE_NAME TQUtilities)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The TQUtilities developers")
set(CPACK_PACKAGE_CONTACT "${tqContact}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${tqSummary}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME TQUtilities-${PROJECT_VERSION}-win32)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)

include(CPack)

# What `cmake --install` puts where, in the GNU standard places under the
# prefix: the exported headers (C, and the C++ guard), the shared libraries
# (with their import libraries on Windows), tqlock, tqlog and
# ulvakit-defaults, the CMake package TQUtilities (imported target
# TQUtilities::TQUtilities), the pkg-config file tqutilities.pc and, on
# Linux, the bash completion. Every
# install rule of the programs and libraries is here; man/CMakeLists.txt
# installs the manual pages it makes, cmake/Package.cmake the licence and the
# README.
#
# On Linux the helper libraries (Ulvakit, Kestrum, NamedMutex) are private to
# TQUtilities: they go into LIBDIR/tqutilities, which no library search path
# holds, so their names cannot meet another package's, and carry the version
# in their SONAMEs (libUlvakit.so.1). libTQUtilities.so.1 finds them through
# its run path $ORIGIN/tqutilities, tqlock and ulvakit-defaults through
# $ORIGIN/../LIBDIR/tqutilities; the paths are relative, so an installed
# tree still works wherever it was installed or moved.

include(CMakePackageConfigHelpers)

set(tqPackageDir ${CMAKE_INSTALL_LIBDIR}/cmake/TQUtilities)
set(tqPkgConfigDir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(tqHelperLibraries Ulvakit Kestrum)
if(TARGET NamedMutex)
  list(APPEND tqHelperLibraries NamedMutex)
endif()

if(WIN32)
  set(tqPrivateLibDir ${CMAKE_INSTALL_LIBDIR})
else()
  set(tqPrivateLibDir ${CMAKE_INSTALL_LIBDIR}/tqutilities)
  set_target_properties(${tqHelperLibraries} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    INSTALL_RPATH "$ORIGIN")
  set_target_properties(TQUtilities PROPERTIES INSTALL_RPATH "$ORIGIN/tqutilities")
  # The programs: tqlock reads the named mutexes through NamedMutex (--list),
  # ulvakit-defaults calls Ulvakit.
  if(TARGET tqlock)
    set_target_properties(tqlock PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR};$ORIGIN/../${tqPrivateLibDir}")
  endif()
  if(TARGET ulvakit-defaults)
    set_target_properties(ulvakit-defaults PROPERTIES INSTALL_RPATH "$ORIGIN/../${tqPrivateLibDir}")
  endif()
  # tqlog asks Kestrum where the log goes.
  if(TARGET tqlog)
    set_target_properties(tqlog PROPERTIES INSTALL_RPATH "$ORIGIN/../${tqPrivateLibDir}")
  endif()
endif()

# The library with the shared libraries it loads: they go into one export set,
# so that the imported TQUtilities::TQUtilities knows the libraries that its
# own one needs at link time. The programs have an export set of their own
# (TQUtilitiesToolsTargets.cmake), which the package's configuration file
# reads when it is there: the Debian packages put the library's and the
# programs' files in separate packages (debian/).
set(tqInstalledTools)
foreach(tool tqlock ulvakit-defaults tqlog)
  if(TARGET ${tool})
    list(APPEND tqInstalledTools ${tool})
  endif()
endforeach()

install(TARGETS TQUtilities EXPORT TQUtilitiesTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
if(tqInstalledTools)
  install(TARGETS ${tqInstalledTools} EXPORT TQUtilitiesToolsTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# Private libraries need no development link (libUlvakit.so): nothing links
# them by name but TQUtilities, and the CMake package names their files.
install(TARGETS ${tqHelperLibraries} EXPORT TQUtilitiesTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${tqPrivateLibDir} NAMELINK_SKIP
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES
  ${PROJECT_SOURCE_DIR}/TQUtilities/include/TQUtilities/TQUtilities.h
  ${PROJECT_SOURCE_DIR}/TQUtilities/include/TQUtilities/TQUtilities.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/TQUtilities)
if(NOT WIN32)
  foreach(tool tqlock ulvakit-defaults tqlog)
    if(TARGET ${tool})
      install(FILES ${PROJECT_SOURCE_DIR}/completion/${tool}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
    endif()
  endforeach()
endif()

# ------------------------------------------------------------ CMake package
install(EXPORT TQUtilitiesTargets
  NAMESPACE TQUtilities::
  FILE TQUtilitiesTargets.cmake
  DESTINATION ${tqPackageDir})
if(tqInstalledTools)
  install(EXPORT TQUtilitiesToolsTargets
    NAMESPACE TQUtilities::
    FILE TQUtilitiesToolsTargets.cmake
    DESTINATION ${tqPackageDir})
endif()
file(WRITE ${PROJECT_BINARY_DIR}/package/TQUtilitiesConfig.cmake
  "# find_package(TQUtilities) gives the imported library TQUtilities::TQUtilities\n"
  "# (header <TQUtilities/TQUtilities.h>) and, where the programs are installed,\n"
  "# TQUtilities::tqlock, TQUtilities::tqlog and TQUtilities::ulvakit-defaults.\n"
  "include(\"\${CMAKE_CURRENT_LIST_DIR}/TQUtilitiesTargets.cmake\")\n"
  "include(\"\${CMAKE_CURRENT_LIST_DIR}/TQUtilitiesToolsTargets.cmake\" OPTIONAL)\n")
# The version file also refuses a package built for another pointer size, so a
# 64-bit build does not pick up the 32-bit Windows one.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/TQUtilitiesConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/package/TQUtilitiesConfig.cmake
  ${PROJECT_BINARY_DIR}/package/TQUtilitiesConfigVersion.cmake
  DESTINATION ${tqPackageDir})

# ------------------------------------------------------------ pkg-config
# The prefix is found from the file's own place, so the installed tree works
# wherever it was installed (`cmake --install --prefix`) or moved.
file(RELATIVE_PATH tqPcToPrefix /prefix/${tqPkgConfigDir} /prefix)
string(REGEX REPLACE "/$" "" tqPcToPrefix "${tqPcToPrefix}")
file(WRITE ${PROJECT_BINARY_DIR}/package/tqutilities.pc
  "prefix=\${pcfiledir}/${tqPcToPrefix}\n"
  "includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}\n"
  "libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}\n"
  "\n"
  "Name: TQUtilities\n"
  "Description: Take turns on a shared local database with the other processes of this machine\n"
  "Version: ${PROJECT_VERSION}\n"
  "Cflags: -I\${includedir}\n"
  "Libs: -L\${libdir} -lTQUtilities\n")
install(FILES ${PROJECT_BINARY_DIR}/package/tqutilities.pc DESTINATION ${tqPkgConfigDir})

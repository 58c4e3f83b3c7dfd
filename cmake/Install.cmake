# What `cmake --install` puts where, in the GNU standard places under the
# prefix: the exported header, the shared libraries (with their import
# libraries on Windows), tqlock and ulvakit-defaults, the CMake package
# TQUtilities (imported target TQUtilities::TQUtilities) and the pkg-config
# file tqutilities.pc. Every install rule of the tree is here.

include(CMakePackageConfigHelpers)

set(tqPackageDir ${CMAKE_INSTALL_LIBDIR}/cmake/TQUtilities)
set(tqPkgConfigDir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The library with the shared libraries it loads: they go into one export set,
# so that the imported TQUtilities::TQUtilities knows the libraries that its
# own one needs at link time.
set(tqInstalledTargets TQUtilities Ulvakit Kestrum)
if(TARGET NamedMutex)
  list(APPEND tqInstalledTargets NamedMutex)
endif()
if(TARGET tqlock)
  list(APPEND tqInstalledTargets tqlock)
endif()
if(TARGET ulvakit-defaults)
  list(APPEND tqInstalledTargets ulvakit-defaults)
endif()

install(TARGETS ${tqInstalledTargets} EXPORT TQUtilitiesTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/TQUtilities/include/TQUtilities/TQUtilities.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/TQUtilities)

# ------------------------------------------------------------ CMake package
install(EXPORT TQUtilitiesTargets
  NAMESPACE TQUtilities::
  FILE TQUtilitiesTargets.cmake
  DESTINATION ${tqPackageDir})
file(WRITE ${PROJECT_BINARY_DIR}/package/TQUtilitiesConfig.cmake
  "# find_package(TQUtilities) gives the imported library TQUtilities::TQUtilities\n"
  "# (header <TQUtilities/TQUtilities.h>) and the programs TQUtilities::tqlock and\n"
  "# TQUtilities::ulvakit-defaults.\n"
  "include(\"\${CMAKE_CURRENT_LIST_DIR}/TQUtilitiesTargets.cmake\")\n")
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

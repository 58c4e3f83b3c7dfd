# The interface target tq_nlohmann_json: nlohmann-json, header-only.
# Natively its package is found. The cross build's find root does not hold it,
# so it takes the host's headers alone: a folder holding just nlohmann/, so
# that no other host header can shadow the target's own.
if(NOT TARGET tq_nlohmann_json)
  add_library(tq_nlohmann_json INTERFACE)
  find_package(nlohmann_json 3 QUIET)
  if(nlohmann_json_FOUND)
    target_link_libraries(tq_nlohmann_json INTERFACE nlohmann_json::nlohmann_json)
  else()
    find_path(TQ_NLOHMANN_INCLUDE_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    set(tqJsonDir ${CMAKE_BINARY_DIR}/nlohmann-include)
    file(MAKE_DIRECTORY ${tqJsonDir})
    file(CREATE_LINK ${TQ_NLOHMANN_INCLUDE_DIR}/nlohmann ${tqJsonDir}/nlohmann SYMBOLIC)
    target_include_directories(tq_nlohmann_json SYSTEM INTERFACE ${tqJsonDir})
  endif()
endif()

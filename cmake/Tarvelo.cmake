# Shared build rules. Sources are found by folder so that adding a file never
# needs an edit here: every *.cpp of a subsystem folder goes into its library,
# every *_main.cpp becomes an executable named after the file.

function(tarvelo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# The standard, fmt and JSON headers are parsed once per target instead of
# once per file: most of a small file's compile time went there.
set(TARVELO_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <functional> <map> <memory> <mutex> <optional>
  <string> <string_view> <unordered_map> <vector> <fmt/format.h> <nlohmann/json.hpp>)
function(tarvelo_pch target)
  if(TARVELO_PCH)
    target_precompile_headers(${target} PRIVATE ${TARVELO_PCH_HEADERS} ${ARGN})
  endif()
endfunction()

function(tarvelo_subsystem name)
  cmake_parse_arguments(ARG "" "" "PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
    "${CMAKE_SOURCE_DIR}/${name}/*.cpp")
  set(lib_sources "")
  set(main_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_main\\.cpp$")
      list(APPEND main_sources "${src}")
    else()
      list(APPEND lib_sources "${src}")
    endif()
  endforeach()
  if(lib_sources)
    add_library(${name} STATIC ${lib_sources})
    target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    tarvelo_warnings(${name})
    tarvelo_pch(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_DEPS})
  endif()
  foreach(src IN LISTS main_sources)
    get_filename_component(stem "${src}" NAME_WE)
    string(REGEX REPLACE "_main$" "" exe "${stem}")
    add_executable(${exe} "${src}")
    target_link_libraries(${exe} PRIVATE ${name} ${ARG_PRIVATE_DEPS})
    tarvelo_warnings(${exe})
  endforeach()
endfunction()

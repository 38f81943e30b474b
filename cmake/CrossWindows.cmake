# What a cross-build for Windows (cmake/toolchains/mingw-w64-x86_64.cmake)
# needs beyond the toolchain: the header-only packages taken from the host,
# and wine to run the tests.

# nlohmann-json is headers only, the same for any target, but
# Debian installs them in /usr/include, which must not go on mingw's include
# path: glibc's headers there would shadow mingw's. So this copies just its
# headers and CMake package files into a prefix of their own in the build
# tree, keeping the host's layout, whose package files then point into the
# copy; find_package(nlohmann_json) finds them there. Another header-only
# package would be one more entry below.
set(morlix_host_headers ${CMAKE_BINARY_DIR}/host-headers)
foreach(entry "nlohmann_json:nlohmann")
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 package)
  list(GET entry 1 headers)
  find_file(morlix_host_${package}_config ${package}Config.cmake
    PATHS /usr/share/cmake /usr/lib/cmake /usr/local/share/cmake /usr/local/lib/cmake
    PATH_SUFFIXES ${package} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT morlix_host_${package}_config)
    message(FATAL_ERROR "${package}: no ${package}Config.cmake on the host (Debian: "
                        "nlohmann-json3-dev)")
  endif()
  get_filename_component(config_dir ${morlix_host_${package}_config} DIRECTORY)
  get_filename_component(cmake_dir ${config_dir} DIRECTORY)
  get_filename_component(share_dir ${cmake_dir} DIRECTORY)
  get_filename_component(host_prefix ${share_dir} DIRECTORY)
  file(RELATIVE_PATH config_below ${host_prefix} ${config_dir})
  file(COPY ${config_dir}/ DESTINATION ${morlix_host_headers}/${config_below})
  file(COPY ${host_prefix}/include/${headers} DESTINATION ${morlix_host_headers}/include)
  set(${package}_DIR ${morlix_host_headers}/${config_below} CACHE PATH
      "${package}'s package files, copied from the host" FORCE)
endforeach()

# Every test and the test discovery run under wine, in a prefix of this
# build's own. Every test requires the CTest fixture wine_server (see
# tests/CMakeLists.txt), which keeps one wine server running meanwhile.
set(MORLIX_TEST_FIXTURES "")
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${PROJECT_SOURCE_DIR}/cmake/wine-run --prefix ${CMAKE_BINARY_DIR}/wine-prefix)
  set(MORLIX_TEST_FIXTURES wine_server)
endif()

# The C library: the library's entry (src/library) on the core and the file layer, beside the
# program, as libpalmconv.so.1 (exporting only the palmconv_* functions, the C++ library linked
# in) and libpalmconv.a, with palmconv.pc, a CMake package and palmconv(3).

# The library's own build of the layers below: position-independent, and hiding every symbol
# but its interface, without changing how the program is compiled.
add_library(palmconv_library_objects OBJECT src/library/palmconv.cpp ${core_sources} ${files_sources})
target_include_directories(palmconv_library_objects
  PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
  PRIVATE src src/conversion)
target_compile_definitions(palmconv_library_objects PRIVATE PALMCONV_VERSION="${PROJECT_VERSION}")
set_target_properties(palmconv_library_objects PROPERTIES
  POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
# The interface's types are described in the entry's debug information, which the ABI check
# reads; installs and packages strip it.
set_source_files_properties(src/library/palmconv.cpp PROPERTIES COMPILE_OPTIONS -g)

set(library_sanitized OFF)
if(CMAKE_CXX_FLAGS MATCHES "sanitize")
  set(library_sanitized ON)
endif()

add_library(palmconv_shared SHARED $<TARGET_OBJECTS:palmconv_library_objects>)
set_target_properties(palmconv_shared PROPERTIES
  OUTPUT_NAME palmconv VERSION ${PROJECT_VERSION} SOVERSION 1
  LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/library/palmconv.map)
target_include_directories(palmconv_shared PUBLIC
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_options(palmconv_shared PRIVATE
  -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/src/library/palmconv.map)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT library_sanitized)
  # The C++ library is linked in, and hidden, so that a program of another C++ runtime may load
  # it; the unwinder is the system's shared one (libgcc_s), so that a caller's exception thrown
  # from a callback unwinds through the library with the unwinder that threw it.
  target_link_options(palmconv_shared PRIVATE -static-libstdc++
    -Wl,--exclude-libs,ALL -Wl,--no-undefined -Wl,-z,relro -Wl,-z,now)
endif()
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64"
    AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT library_sanitized)
  # The calls glibc added after 2.17, made by the shared library itself, so that it loads on the
  # glibc of any Linux from 2.17 on (the static library leaves them to the program's glibc).
  target_sources(palmconv_shared PRIVATE src/library/linux/glibc_2_17.cpp)
endif()

add_library(palmconv_static STATIC $<TARGET_OBJECTS:palmconv_library_objects>)
set_target_properties(palmconv_static PROPERTIES OUTPUT_NAME palmconv)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Named for those who link it: a C program's link knows nothing of the C++ runtime.
  target_link_libraries(palmconv_static PRIVATE stdc++ m)
endif()
target_include_directories(palmconv_static PUBLIC
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS palmconv_shared EXPORT palmconv-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP COMPONENT library)
install(TARGETS palmconv_shared EXPORT palmconv-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_ONLY COMPONENT development)
install(TARGETS palmconv_static EXPORT palmconv-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES include/palmconv.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

# The CMake package: palmconv::palmconv (the shared library) and palmconv::static.
set_target_properties(palmconv_shared PROPERTIES EXPORT_NAME palmconv)
set_target_properties(palmconv_static PROPERTIES EXPORT_NAME static)
set(cmake_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/palmconv)
install(EXPORT palmconv-targets NAMESPACE palmconv:: DESTINATION ${cmake_package_dir}
  FILE palmconv-targets.cmake COMPONENT development)
include(CMakePackageConfigHelpers)
configure_package_config_file(cmake/palmconv-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/palmconv-config.cmake INSTALL_DESTINATION ${cmake_package_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/palmconv-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/palmconv-config.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/palmconv-config-version.cmake
  DESTINATION ${cmake_package_dir} COMPONENT development)

# pkg-config, found from where the file lies, so that the installed tree may be moved; a static
# link also needs the C++ runtime.
file(RELATIVE_PATH pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
configure_file(packaging/palmconv.pc.in palmconv.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/palmconv.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

configure_file(doc/palmconv.3.in palmconv.3 @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/palmconv.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
  COMPONENT development)
# One name per function (man palmconv_convert_file), each a link to the page that holds them all.
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/man3)
foreach(function version message convert_file output_path reason convert_memory free convert_stream)
  file(CREATE_LINK palmconv.3 ${CMAKE_CURRENT_BINARY_DIR}/man3/palmconv_${function}.3 SYMBOLIC)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man3/palmconv_${function}.3
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
endforeach()

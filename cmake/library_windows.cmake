# The C library on Windows: palmconv.dll (exporting only the palmconv_* functions, the C and C++
# runtimes linked in, so that it imports only system DLLs), its import library for MinGW
# (libpalmconv.dll.a) and for MSVC (palmconv.lib), and palmconv.def.
find_program(PALMCONV_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
configure_file(src/library/windows/palmconv.dll.rc.in palmconv.dll.rc @ONLY)
add_library(palmconv_shared SHARED src/library/palmconv.cpp ${core_sources} ${files_sources}
  ${CMAKE_CURRENT_BINARY_DIR}/palmconv.dll.rc)
target_include_directories(palmconv_shared
  PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include PRIVATE src src/conversion)
target_compile_definitions(palmconv_shared PRIVATE PALMCONV_SHARED_BUILD
  PALMCONV_VERSION="${PROJECT_VERSION}")
target_link_libraries(palmconv_shared PRIVATE advapi32)
set_target_properties(palmconv_shared PROPERTIES OUTPUT_NAME palmconv PREFIX ""
  IMPORT_PREFIX lib IMPORT_SUFFIX .dll.a)
# No link time in its header, so that the same sources give the same DLL; only what the header
# exports leaves it.
target_link_options(palmconv_shared PRIVATE -static -static-libgcc -static-libstdc++
  -Wl,--no-insert-timestamp -Wl,--exclude-all-symbols
  -Wl,--output-def,${CMAKE_CURRENT_BINARY_DIR}/palmconv.def $<$<CONFIG:Release>:-s>
  # What the link took in, for the release's notices of the runtimes inside.
  -Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/palmconv.dll.map)

# MSVC's import library, made from the .def as MSVC's own lib.exe would make it.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(dlltool_machine i386:x86-64)
else()
  set(dlltool_machine i386)
endif()
add_custom_command(TARGET palmconv_shared POST_BUILD
  COMMAND ${PALMCONV_LLVM_DLLTOOL} -m ${dlltool_machine} -D palmconv.dll
    -d ${CMAKE_CURRENT_BINARY_DIR}/palmconv.def -l ${CMAKE_CURRENT_BINARY_DIR}/palmconv.lib
  COMMENT "Making the MSVC import library palmconv.lib")

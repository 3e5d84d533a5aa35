# eqir_embed_resources(TARGET <target> DIR <folder>)
# Every file below <folder> becomes a resource of <target>, named after its file name with "."
# turned into "_" and upper-cased (FRMABOUT.tfm -> FRMABOUT_TFM). Each file is turned into its
# own generated source, rebuilt only when that file changes; the index of names is rewritten
# only when the set of files changes. The target finds them through EqirResourceTable.
function(eqir_embed_resources)
  cmake_parse_arguments(ARG "" "TARGET;DIR" "" ${ARGN})
  set(EQIR_EMBED_FILE_SCRIPT ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/EmbedResourceFile.cmake)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${ARG_DIR}/*)
  list(SORT files)
  string(MAKE_C_IDENTIFIER "${ARG_TARGET}" tag)
  set(outdir ${PROJECT_BINARY_DIR}/generated/resources/${ARG_TARGET})
  set(sources)
  set(keyed)
  set(index 0)
  foreach(file IN LISTS files)
    get_filename_component(file_name ${file} NAME)
    string(REPLACE "." "_" name "${file_name}")
    string(TOUPPER "${name}" name)
    if(NOT name MATCHES "^[A-Z0-9_-]+$")
      message(FATAL_ERROR "Resource file name not usable as a resource name: ${file}")
    endif()
    if("${name}" IN_LIST names)
      message(FATAL_ERROR "Two resource files give the name ${name}: ${file}")
    endif()
    list(APPEND names ${name})
    set(symbol eqir_res_${tag}_${index})
    set(out ${outdir}/${symbol}.cpp)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${out} -DSYMBOL=${symbol}
              -P ${EQIR_EMBED_FILE_SCRIPT}
      DEPENDS ${file} ${EQIR_EMBED_FILE_SCRIPT}
      COMMENT "Embedding resource ${name}" VERBATIM)
    list(APPEND sources ${out})
    list(APPEND keyed "${name} ${symbol}")
    math(EXPR index "${index} + 1")
  endforeach()

  # The index, sorted by name so that lookups can search it (the blank sorts before any
  # character a name may hold, so a name comes before its longer relatives).
  list(SORT keyed)
  set(declarations "")
  set(entries "")
  foreach(pair IN LISTS keyed)
    string(REPLACE " " ";" parts "${pair}")
    list(GET parts 0 name)
    list(GET parts 1 symbol)
    string(APPEND declarations "extern const eqir::TEmbeddedBytes ${symbol};\n")
    string(APPEND entries "    {\"${name}\", &${symbol}},\n")
  endforeach()
  list(LENGTH keyed count)
  if(count EQUAL 0)
    set(entries "    {nullptr, nullptr},\n")
  endif()
  set(index_source ${outdir}/resource_index.cpp)
  file(CONFIGURE OUTPUT ${index_source} @ONLY CONTENT "// Generated; do not edit.
#include \"controls/embedded_resource.h\"

${declarations}
namespace {
const eqir::TEmbeddedResource table[] = {
${entries}};
} // namespace

extern \"C\" const eqir::TEmbeddedResource* EqirResourceTable(std::size_t* count) {
    *count = ${count};
    return table;
}
")
  # Each generated source names its bytes alike: they are never batched with other sources.
  set_source_files_properties(${sources} ${index_source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_sources(${ARG_TARGET} PRIVATE ${sources} ${index_source})
endfunction()

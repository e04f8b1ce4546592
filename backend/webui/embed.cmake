# Carries the web client's build output (web/dist) inside the executable.
#
# Included from the top-level CMakeLists.txt after the webui module is defined, this adds a
# generated source to pellor_webui that registers every file of web/dist as a byte array in a
# StaticTree (paths "dist/<relative path>"). Without web/dist/index.html the generated source
# registers nothing and the executable serves the fallback page. The file list is globbed
# with CONFIGURE_DEPENDS, so a later `npm run build` in web/ is picked up by the next build.
#
# Run as a script (cmake -DDIR=... -DPREFIX=... -DFUNC=... -DOUT=... -P embed.cmake) it
# writes the source itself.

if(CMAKE_SCRIPT_MODE_FILE)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${DIR}" "${DIR}/*")
  list(SORT files)
  set(src "// Generated from ${DIR} by backend/webui/embed.cmake; do not edit.\n")
  string(APPEND src "#include <string_view>\n\n#include \"platform/http/fileserver.hpp\"\n\n")
  string(APPEND src "namespace pellor::webui::detail {\n\n")
  set(adds "")
  if(EXISTS "${DIR}/index.html")
    set(i 0)
    foreach(rel IN LISTS files)
      file(SIZE "${DIR}/${rel}" size)
      if(size EQUAL 0)
        string(APPEND adds "  tree.Add(\"${PREFIX}/${rel}\", std::string_view());\n")
      else()
        file(READ "${DIR}/${rel}" hex HEX)
        string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
        # Break the array into lines of 16 bytes to keep the generated file readable.
        string(REPEAT "0x..," 16 line)
        string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
        string(APPEND src "// ${rel}\nalignas(16) static const unsigned char kFile${i}[] = {\n${bytes}\n};\n\n")
        string(APPEND adds
               "  tree.Add(\"${PREFIX}/${rel}\", std::string_view(reinterpret_cast<const char*>(kFile${i}), ${size}));\n")
      endif()
      math(EXPR i "${i} + 1")
    endforeach()
    string(APPEND src "bool ${FUNC}(http::StaticTree& tree) {\n${adds}  return true;\n}\n\n")
  else()
    string(APPEND src "bool ${FUNC}(http::StaticTree&) { return false; }\n\n")
  endif()
  string(APPEND src "}  // namespace pellor::webui::detail\n")
  file(WRITE "${OUT}.tmp" "${src}")
  file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUT}.tmp")
  return()
endif()

set(PELLOR_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

# Adds to `target` a generated source defining `bool pellor::webui::detail::<func>(StaticTree&)`,
# which registers the files below `dir` under "<prefix>/" and returns true, or returns false
# when `dir` holds no index.html.
function(pellor_embed_tree target dir prefix func)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/generated/${func}.cpp")
  # The list's hash is part of the command, so a file that appears or disappears reruns it.
  string(MD5 list_hash "${files}")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" "-DDIR=${dir}" "-DPREFIX=${prefix}" "-DFUNC=${func}" "-DOUT=${out}"
            "-DLIST_HASH=${list_hash}" -P "${PELLOR_EMBED_SCRIPT}"
    DEPENDS ${files} "${PELLOR_EMBED_SCRIPT}"
    COMMENT "Embedding ${dir}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()

set(PELLOR_WEB_DIST "${CMAKE_CURRENT_SOURCE_DIR}/web/dist" CACHE PATH "The web client's build output to embed")
pellor_embed_tree(pellor_webui "${PELLOR_WEB_DIST}" dist EmbeddedAssets)
if(TARGET webui_test)
  pellor_embed_tree(webui_test "${CMAKE_CURRENT_SOURCE_DIR}/backend/webui/testdata/dist" dist TestAssets)
  target_compile_definitions(webui_test PRIVATE PELLOR_WEB_DIST="${PELLOR_WEB_DIST}")
endif()

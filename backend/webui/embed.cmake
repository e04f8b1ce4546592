# Carries the web client's build output (web/dist) inside the executable.
#
# Included from the top-level CMakeLists.txt after the webui module is defined, this adds a
# generated source to pellor_webui that registers every file of web/dist in a StaticTree
# (paths "dist/<relative path>"). The bytes themselves are pulled in by the assembler
# (.incbin), so the generated source stays a few lines per file and compiles at once whatever
# the bundle's size. Without web/dist/index.html the generated source registers nothing and
# the executable serves the fallback page. The file list is globbed with CONFIGURE_DEPENDS,
# so a later `npm run build` in web/ is picked up by the next build.
#
# Run as a script (cmake -DDIR=... -DPREFIX=... -DFUNC=... -DOUT=... -P embed.cmake) it
# writes the source itself.

if(CMAKE_SCRIPT_MODE_FILE)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${DIR}" "${DIR}/*")
  list(SORT files)
  set(src "// Generated from ${DIR} by backend/webui/embed.cmake; do not edit.\n")
  string(APPEND src "#include <string_view>\n\n#include \"platform/http/fileserver.hpp\"\n\n")
  set(adds "")
  if(EXISTS "${DIR}/index.html")
    set(i 0)
    foreach(rel IN LISTS files)
      set(path "${DIR}/${rel}")
      file(SIZE "${path}" size)
      if(size EQUAL 0)
        string(APPEND adds "  tree.Add(\"${PREFIX}/${rel}\", std::string_view());\n")
      else()
        # The checksum changes this source whenever a file's bytes change, so the object that
        # includes them is rebuilt.
        file(MD5 "${path}" sum)
        set(sym "pellor_webui_${FUNC}_${i}")
        # The path sits in an assembler string inside a C++ string.
        string(REPLACE "\\" "\\\\\\\\" quoted "${path}")
        string(REPLACE "\"" "\\\\\\\"" quoted "${quoted}")
        string(APPEND src "// ${rel}: ${size} bytes, md5 ${sum}\n")
        string(APPEND src "__asm__(\".section .rodata.${sym},\\\"a\\\",@progbits\\n\"\n")
        string(APPEND src "        \".globl ${sym}\\n.hidden ${sym}\\n.balign 16\\n${sym}:\\n\"\n")
        string(APPEND src "        \".incbin \\\"${quoted}\\\"\\n.previous\\n\");\n")
        string(APPEND src "extern \"C\" const char ${sym}[];\n\n")
        string(APPEND adds "  tree.Add(\"${PREFIX}/${rel}\", std::string_view(${sym}, ${size}));\n")
      endif()
      math(EXPR i "${i} + 1")
    endforeach()
    string(APPEND src "namespace pellor::webui::detail {\n\n")
    string(APPEND src "bool ${FUNC}(http::StaticTree& tree) {\n${adds}  return true;\n}\n\n")
  else()
    string(APPEND src "namespace pellor::webui::detail {\n\n")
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
  set(out "${CMAKE_CURRENT_BINARY_DIR}/generated/${target}/${func}.cpp")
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

# The assets behind webui::FS() come from one of two libraries, and every executable that
# calls FS() links exactly one: pellor_webui_assets carries web/dist (the executable people
# run), pellor_webui_none carries nothing (the build the process tests run, which serves the
# fallback page as an executable built without the client does).
set(PELLOR_WEB_DIST "${CMAKE_CURRENT_SOURCE_DIR}/web/dist" CACHE PATH "The web client's build output to embed")
add_library(pellor_webui_assets OBJECT)
target_link_libraries(pellor_webui_assets PRIVATE pellor_http)
pellor_embed_tree(pellor_webui_assets "${PELLOR_WEB_DIST}" dist EmbeddedAssets)
add_library(pellor_webui_none OBJECT)
target_link_libraries(pellor_webui_none PRIVATE pellor_http)
pellor_embed_tree(pellor_webui_none "${CMAKE_CURRENT_BINARY_DIR}/no-web-client" dist EmbeddedAssets)

if(TARGET webui_test)
  pellor_embed_tree(webui_test "${CMAKE_CURRENT_SOURCE_DIR}/backend/webui/testdata/dist" dist TestAssets)
  target_link_libraries(webui_test PRIVATE pellor_webui_assets)
  target_compile_definitions(webui_test PRIVATE PELLOR_WEB_DIST="${PELLOR_WEB_DIST}")
endif()

// GET /api/openapi.json: the OpenAPI document of the API. router/openapi.json is its only
// source, kept beside the route table and pulled into the executable by the assembler.
#include "router/router.hpp"

// PELLOR_OPENAPI_JSON is the document's path, set by the build (which also rebuilds this file
// when the document changes).
__asm__(".section .rodata.pellor_openapi,\"a\",@progbits\n"
        ".globl pellor_openapi_json\n.hidden pellor_openapi_json\n"
        ".globl pellor_openapi_json_end\n.hidden pellor_openapi_json_end\n"
        "pellor_openapi_json:\n"
        ".incbin \"" PELLOR_OPENAPI_JSON "\"\n"
        "pellor_openapi_json_end:\n"
        ".previous\n");
extern "C" const char pellor_openapi_json[];
extern "C" const char pellor_openapi_json_end[];

namespace pellor::router {

std::string_view OpenAPIDocument() {
  return {pellor_openapi_json, static_cast<std::size_t>(pellor_openapi_json_end - pellor_openapi_json)};
}

void handler::openAPI(http::ResponseWriter& w, http::Request&) const {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(OpenAPIDocument());
}

}  // namespace pellor::router

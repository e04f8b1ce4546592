// Pieces of the router shared with its tests and fuzz targets; not part of its interface.
#pragma once

#include <string_view>

#include "platform/errors/error.hpp"
#include "storage/comments.hpp"

namespace pellor::router {

// Reads one JSON object into a CommentInput from `visible`, the body as far as its size limit
// lets it be read, as a stream decoder behind that limit would: the value may end anywhere
// within it (what follows is not examined), and when the body goes on past the limit
// (`over`), a value that needs those bytes fails with the limit's error
// (http::ErrBodyTooLarge) rather than a syntax error.
errors::Result<storage::CommentInput> decodeCommentInput(std::string_view visible, bool over);

}  // namespace pellor::router

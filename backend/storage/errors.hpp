// The store's four error kinds. Test with errors::Is, which looks through every wrapping.
#pragma once

#include "platform/errors/error.hpp"

namespace pellor::storage {

extern const errors::Error ErrNotFound;        // "storage: not found"
extern const errors::Error ErrInvalidSlug;     // "storage: invalid slug"
extern const errors::Error ErrInvalidRole;     // "storage: invalid role"
extern const errors::Error ErrInvalidComment;  // "storage: invalid comment"

}  // namespace pellor::storage

/*
 * Defines the store's error sentinels. The header must be included, since its extern declarations
 * give these const objects the external linkage they would otherwise lack.
 */
#include "storage/errors.hpp"

namespace pellor::storage {

const errors::Error ErrNotFound = errors::Error::Sentinel("storage: not found");
const errors::Error ErrInvalidSlug = errors::Error::Sentinel("storage: invalid slug");
const errors::Error ErrInvalidRole = errors::Error::Sentinel("storage: invalid role");
const errors::Error ErrInvalidComment = errors::Error::Sentinel("storage: invalid comment");

}  // namespace pellor::storage

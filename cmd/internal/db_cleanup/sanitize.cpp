/*
 * Accepts a cloud name whose lower-cased form is aws, gcp or azure; otherwise refuses with the
 * lower-cased input, passwords masked.
 */
#include "cmd/internal/db_cleanup/sanitize.h"

#include "lib/pg/password_mask.h"
#include "lib/text/text.h"

namespace veltrane::db_cleanup {

Result<std::string> SanitizeCloudString(std::string_view cloud) {
  std::string lowered = text::ToLower(cloud);
  if (lowered == "aws" || lowered == "gcp" || lowered == "azure") return lowered;
  return Fail(pg::ShowInput(lowered) + " is not a valid cloud");
}

}  // namespace veltrane::db_cleanup

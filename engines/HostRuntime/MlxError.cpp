/*
 * Builds the bracketed message for Failure and keeps operation and detail separately readable.
 */
#include "engines/HostRuntime/MlxError.h"

namespace bc::mlxrt {

MlxError::MlxError(std::string_view operation, std::string_view detail)
    : Failure("[" + std::string(operation) + "] " + std::string(detail)),
      operation_(operation),
      detail_(detail) {}

}  // namespace bc::mlxrt

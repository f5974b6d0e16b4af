/*
 * Builds the services value for real use by filling its exports.
 */
#include "BrindlecoveDirect/WorkspaceModel/WorkspaceServices.h"

namespace bc {

WorkspaceServices realWorkspaceServices() {
    WorkspaceServices services;
    services.exports = realExportServices();
    return services;
}

}  // namespace bc

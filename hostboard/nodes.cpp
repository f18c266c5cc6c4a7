/*
 * Registers the accelerator node, then the camera nodes, in one call.
 */
#include "hostboard/nodes.h"

namespace hostboard {

void install_nodes() {
    install_kpxai_node();
    install_camera_nodes();
}

}  // namespace hostboard

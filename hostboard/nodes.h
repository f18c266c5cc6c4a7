// The nodes the simulated board offers, installed from the HOSTBOARD_* environment.
#pragma once

namespace hostboard {

// Registers every configured node.
void install_nodes();

// Registers "/dev/kpxai0" unless HOSTBOARD_KPXAI=absent.
void install_kpxai_node();

// Registers the camera nodes of HOSTBOARD_CAMERAS.
void install_camera_nodes();

}  // namespace hostboard

// Writes the pre-processing object set for the camera's picture into a directory:
//     make_preprocess OUTPUT_DIR
#include <exception>
#include <iostream>

#include "tools/preprocess_set.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_preprocess OUTPUT_DIR\n";
        return 2;
    }
    try {
        preprocess_set::write_object_set(
            preprocess_set::build_object_set(preprocess_set::default_layout()), argv[1]);
    } catch (const std::exception& e) {
        std::cerr << "make_preprocess: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

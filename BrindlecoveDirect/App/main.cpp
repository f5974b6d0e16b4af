// The application's entry point.
#include "BrindlecoveDirect/App/Application.h"
#include "platform/cpu/KernelForm.h"

int main(int argc, char** argv) {
    // A kernel form asked for by BRINDLECOVE_KERNELS is checked before
    // anything starts, and OpenBLAS, loaded already, is matched to it.
    bc::cpu::restartForBlasKernels(argv);
    return bc::app::runApplication(argc, argv);
}

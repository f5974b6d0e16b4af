/*
 * Prints the resource folder this executable sees, for comparison by others.
 */
#include <iostream>

#include "platform/fs/StandardFolders.h"

int main() {
    std::cout << bc::fs::resourceFolder().string() << '\n';
    return 0;
}

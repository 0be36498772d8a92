/*
 * Passes the arguments to run_node, whose result becomes the exit status.
 */
#include "main/startup.hpp"

int main(int argc, char** argv) {
    return tessaly::node::run_node(argc, argv);
}

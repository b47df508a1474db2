/*
 * Hands the command line to run and returns its status.
 */
#include "shell/app.hpp"

int main(int argc, char** argv) { return ostrel::gui::run(argc, argv); }

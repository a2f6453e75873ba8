/*
 * help_option.h - whether a service program's command line asks for its help
 * text alone ("--help" or "-help", case ignored). The program then prints the
 * text generated from its manual source and exits 0, before the framework's
 * shell parses the words. Header-only; for the programs' main functions.
 */
#ifndef MERVANE_FRAMEWORK_HELP_OPTION_H
#define MERVANE_FRAMEWORK_HELP_OPTION_H

#include <strings.h>

inline bool ServiceHelpAsked(int argc, char** argv) {
    return argc == 2 && (strcasecmp(argv[1], "--help") == 0 || strcasecmp(argv[1], "-help") == 0);
}

#endif

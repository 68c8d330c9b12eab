// The command table, dispatch and help.
#pragma once

/** A command handler: gets the process's argc and argv, returns 0 or a failure code. */
using zet_handler = int (*)(int argc, char** argv);

struct zet_command {
    const char* word;     ///< command word, written as a long option: --word
    zet_handler handler;
};

/** The 35 command words in table order; slot 35, the fallback, is the help. */
extern const zet_command zet_command_table[35];

/** Version banner and build identity: source unit name, build date, build time. */
extern const char* const __g_Info__;
extern const char* const __g_InfoX__[3];

/** Selects the command from the first argument, runs it and prints the fail line. */
int zet_main(int argc, char** argv);

/** Process exit status for a handler's code: nonzero for every failure, also codes like 256. */
int zet_exit_status(int code);

/** --help [--topic]: the banner and the usage of one or all six documented commands. */
int zet_show_help(int argc, char** argv);

// Handlers of the verification commands.
#pragma once

/**
 * --sigchk --efuse PATTERN --uboot IMAGE [--level v3] [--kernel X]: checks a signed boot loader
 * against an encrypted eFuse pattern step by step; "v3" selects the third-generation FIP.
 */
int zet_sig_check(int argc, char** argv);

// Handlers of the keymax and key package commands.
#pragma once

/** --keysig / --keysig3 --rkey1 F [--rkey2..4 F] --ukey1 F [--ukey2..4 F] --skey F --output F */
int zet_key_sig(int argc, char** argv);
int zet_key_sig_v3(int argc, char** argv);

/** --keybnd / --keybnd3 --ukey F --rootkeymax F [--aeskey F] [--output F] */
int zet_key_bnd(int argc, char** argv);
int zet_key_bnd_v3(int argc, char** argv);

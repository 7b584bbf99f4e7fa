// SPDX-License-Identifier: BSD-2-Clause
#include <stdio.h>

#include "doctor.h"

// Runs the doctor on the arguments, reporting to stdout, and exits with its status.
int main(int argc, char **argv) { return doctorRun(argc, argv, stdout); }

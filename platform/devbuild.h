#pragma once

// Whether this is a development build (-DVENDRAMORIA_DEV_OVERRIDES=ON, as
// scripts/build and scripts/windows configure it). Only a development build
// takes its built-in values from the environment and reaches mirrors over
// plain http. A release build, the option's default, takes nothing from the
// environment: the launcher runs as administrator, and whoever sets a
// variable before it starts would choose where it writes and moves files.
bool isDevelopmentBuild();

/*
 * Defines the group value all motes share, starting at the default.
 */
#include "system/AM.h"

uint8_t KES_AM_GROUP = KES_DEFAULT_AM_GROUP;

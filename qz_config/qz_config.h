/* SPDX-License-Identifier: GPL-2.0 */
#ifndef QZ_CONFIG_H
#define QZ_CONFIG_H

#include <linux/types.h>

/*
 * Defined by the data unit that mkdata.sh generates at build time: one gzip
 * member, nothing before or after it, no terminating zero.
 */
extern const u8 qz_config_data[];
extern const u32 qz_config_data_len;

#endif /* QZ_CONFIG_H */

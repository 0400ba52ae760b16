// SPDX-License-Identifier: GPL-2.0
/*
 * Publishes the gzip stream of the configuration this kernel was built with
 * as the read-only file /proc/qz-config.gz, byte for byte as the build
 * stored it. The module never looks inside the stream.
 */
#include <linux/fs.h>
#include <linux/init.h>
#include <linux/module.h>
#include <linux/proc_fs.h>
#include <linux/stat.h>

#include "qz_config.h"

static const u8 *kernel_config_data;
static const u8 *kernel_config_data_end;

/*
 * The stream is one flat buffer that stays constant while the module is
 * loaded, so the file position kept by the kernel is all a reader needs
 * and no lock is taken.
 */
static ssize_t ikconfig_read_current(struct file *file, char __user *buf,
				     size_t len, loff_t *offset)
{
	const u8 *start = kernel_config_data;
	size_t available = kernel_config_data_end - start;

	return simple_read_from_buffer(buf, len, offset, start, available);
}

/* No write operation: together with mode 0444 every write attempt fails. */
static const struct proc_ops config_gz_proc_ops = {
	.proc_read	= ikconfig_read_current,
	.proc_lseek	= default_llseek,
};

/*
 * The pointers are set before the entry exists, so no reader can see them
 * unset. proc_create() fails also when the proc root already holds an entry
 * of this name; either way it is reported as -ENOMEM.
 */
static int __init ikconfig_init(void)
{
	struct proc_dir_entry *entry;

	kernel_config_data = qz_config_data;
	kernel_config_data_end = qz_config_data + qz_config_data_len;

	entry = proc_create("qz-config.gz", S_IFREG | 0444, NULL,
			    &config_gz_proc_ops);
	if (!entry)
		return -ENOMEM;

	proc_set_size(entry, kernel_config_data_end - kernel_config_data);
	return 0;
}

/* remove_proc_entry() waits for running reads, so the stream can go next. */
static void __exit ikconfig_cleanup(void)
{
	remove_proc_entry("qz-config.gz", NULL);
}

module_init(ikconfig_init);
module_exit(ikconfig_cleanup);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Kernel build configuration as /proc/qz-config.gz");

// SPDX-License-Identifier: GPL-2.0
/*
 * Reads /proc/qz-config.gz the ways its users do and prints what the kernel
 * gave back, one fact per line, so that the host can compare the lines and
 * the bytes with the stream it generated. Built static for the board.
 *
 *   qz_reader read PATH PIECE OUT          whole file in reads of PIECE bytes
 *   qz_reader edges PATH                   reads at and across the end, seek from the end
 *   qz_reader write PATH UID               write attempts as root, then as UID
 *   qz_reader readers PATH EXPECTED THREADS READS
 *                                          concurrent whole reads, each compared
 *                                          with the stream in EXPECTED
 */
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Larger than any configuration stream, so one read can take it whole. */
#define WHOLE (4 << 20)

static int open_or_die(const char *path, int flags)
{
	int fd = open(path, flags);

	if (fd < 0) {
		fprintf(stderr, "qz_reader: %s: %s\n", path, strerror(errno));
		exit(1);
	}
	return fd;
}

static void *alloc_or_die(size_t size)
{
	void *p = malloc(size);

	if (!p) {
		fputs("qz_reader: out of memory\n", stderr);
		exit(1);
	}
	return p;
}

/*
 * Reads from the current position to the end in reads of at most @piece
 * bytes into @buf (room for @cap); returns the byte count, or -1 on error.
 * @reads, if given, receives the number of reads that returned data.
 */
static ssize_t read_to_end(int fd, char *buf, size_t cap, size_t piece,
			   long *reads)
{
	size_t got = 0;
	long n = 0;
	ssize_t r;

	while (got < cap) {
		r = read(fd, buf + got, piece < cap - got ? piece : cap - got);
		if (r < 0)
			return -1;
		if (r == 0)
			break;
		got += r;
		n++;
	}
	if (reads)
		*reads = n;
	return got;
}

static void print_hex(const char *label, const char *buf, ssize_t len)
{
	printf("%s: %zd", label, len);
	for (ssize_t i = 0; i < len; i++)
		printf("%s%02x", i ? "" : " ", (unsigned char)buf[i]);
	putchar('\n');
}

/* Opens @path and reads it whole, see read_to_end(); -1 on error. */
static ssize_t read_file(const char *path, char *buf, size_t cap, size_t piece,
			 long *reads)
{
	int fd = open_or_die(path, O_RDONLY);
	ssize_t len = read_to_end(fd, buf, cap, piece, reads);

	close(fd);
	return len;
}

static int write_file(const char *path, const char *buf, size_t len)
{
	FILE *f = fopen(path, "wb");

	if (!f || fwrite(buf, 1, len, f) != len || fclose(f)) {
		perror(path);
		return 1;
	}
	return 0;
}

static int cmd_read(const char *path, size_t piece, const char *out)
{
	char *buf = alloc_or_die(WHOLE);
	long reads;
	ssize_t len = read_file(path, buf, WHOLE, piece, &reads);
	int ret = 1;

	if (len < 0)
		perror("qz_reader: read");
	else if (!write_file(out, buf, len))
		ret = 0;
	if (!ret)
		printf("%zd bytes in %ld reads\n", len, reads);
	free(buf);
	return ret;
}

/* The size used here is the one the file reports, as a reader sees it. */
static int cmd_edges(const char *path)
{
	char buf[200];
	int fd = open_or_die(path, O_RDONLY);
	struct stat st;

	if (fstat(fd, &st)) {
		perror("qz_reader: fstat");
		return 1;
	}
	printf("pread at end: %zd\n", pread(fd, buf, sizeof(buf), st.st_size));
	printf("pread past end: %zd\n",
	       pread(fd, buf, sizeof(buf), st.st_size + 4096));
	print_hex("pread across end", buf,
		  pread(fd, buf, sizeof(buf), st.st_size - 10));
	printf("seek -100 from end: %lld\n",
	       (long long)lseek(fd, -100, SEEK_END));
	print_hex("read after seek", buf, read(fd, buf, sizeof(buf)));
	close(fd);
	return 0;
}

/* One write attempt: the open for writing, then, if it passed, one write. */
static void try_write(const char *who, const char *path)
{
	int fd = open(path, O_WRONLY);

	if (fd < 0) {
		printf("%s: open for writing: %s\n", who, strerror(errno));
		return;
	}
	printf("%s: open for writing: done\n", who);
	if (write(fd, "x", 1) < 0)
		printf("%s: write: %s\n", who, strerror(errno));
	else
		printf("%s: write: done\n", who);
	close(fd);
}

static int drop_to(uid_t uid)
{
	if (setgroups(0, NULL) || setgid(uid) || setuid(uid)) {
		perror("qz_reader: dropping privileges");
		return 1;
	}
	return 0;
}

static int cmd_write(const char *path, uid_t uid)
{
	char who[32];

	try_write("root", path);
	if (drop_to(uid))
		return 1;
	snprintf(who, sizeof(who), "uid %u", (unsigned int)uid);
	try_write(who, path);
	return 0;
}

struct reader {
	pthread_t thread;
	const char *path;
	const char *reference;
	ssize_t len;
	long reads;
	long identical;
	pthread_barrier_t *start;
};

/* Each reader has its own open file and so its own position. */
static void *run_reader(void *arg)
{
	struct reader *r = arg;
	char *buf = alloc_or_die(r->len + 1);
	int fd = open_or_die(r->path, O_RDONLY);

	pthread_barrier_wait(r->start);
	for (long i = 0; i < r->reads; i++) {
		if (lseek(fd, 0, SEEK_SET) != 0)
			break;
		if (read_to_end(fd, buf, r->len + 1, r->len + 1, NULL) == r->len &&
		    !memcmp(buf, r->reference, r->len))
			r->identical++;
	}
	close(fd);
	free(buf);
	return NULL;
}

/* Every whole read of every reader is compared with the expected stream. */
static int cmd_readers(const char *path, const char *expected, int threads,
		       long reads)
{
	char *reference = alloc_or_die(WHOLE);
	ssize_t len = read_file(expected, reference, WHOLE, WHOLE, NULL);
	struct reader *readers = alloc_or_die(threads * sizeof(*readers));
	pthread_barrier_t start;
	long identical = 0;

	if (len < 0) {
		perror(expected);
		return 1;
	}
	pthread_barrier_init(&start, NULL, threads);
	for (int i = 0; i < threads; i++) {
		readers[i] = (struct reader){ .path = path, .reference = reference,
					      .len = len, .reads = reads,
					      .start = &start };
		pthread_create(&readers[i].thread, NULL, run_reader, &readers[i]);
	}
	for (int i = 0; i < threads; i++) {
		pthread_join(readers[i].thread, NULL);
		identical += readers[i].identical;
	}
	pthread_barrier_destroy(&start);
	printf("%d readers, %ld whole reads each: %ld identical to the stream\n",
	       threads, reads, identical);
	free(readers);
	free(reference);
	return identical == threads * reads ? 0 : 1;
}

int main(int argc, char **argv)
{
	if (argc == 5 && !strcmp(argv[1], "read"))
		return cmd_read(argv[2], strtoul(argv[3], NULL, 0), argv[4]);
	if (argc == 3 && !strcmp(argv[1], "edges"))
		return cmd_edges(argv[2]);
	if (argc == 4 && !strcmp(argv[1], "write"))
		return cmd_write(argv[2], strtoul(argv[3], NULL, 0));
	if (argc == 6 && !strcmp(argv[1], "readers"))
		return cmd_readers(argv[2], argv[3], atoi(argv[4]), atol(argv[5]));
	fputs("usage: qz_reader read PATH PIECE OUT | edges PATH | write PATH UID\n"
	      "       qz_reader readers PATH EXPECTED THREADS READS\n",
	      stderr);
	return 2;
}

/* The floor for a lister built on libblkid: open each image, read its partition table with libblkid's
 * defaults, print one line per partition. Nothing else. */
#include <blkid/blkid.h>
#include <stdio.h>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        blkid_probe pr = blkid_new_probe_from_filename(argv[i]);
        if (!pr) {
            fprintf(stderr, "%s: cannot open\n", argv[i]);
            return 1;
        }
        blkid_partlist ls = blkid_probe_get_partitions(pr);
        int n = ls ? blkid_partlist_numof_partitions(ls) : 0;
        printf("%s: %d partitions\n", argv[i], n);
        for (int k = 0; k < n; ++k) {
            blkid_partition p = blkid_partlist_get_partition(ls, k);
            const char* type = blkid_partition_get_type_string(p);
            printf("%d %lld %lld %s\n", blkid_partition_get_partno(p),
                   (long long)blkid_partition_get_start(p), (long long)blkid_partition_get_size(p),
                   type ? type : "");
        }
        blkid_free_probe(pr);
    }
    return 0;
}

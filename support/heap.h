#pragma once

// Sets up the C heap for how these programs allocate: before anything else in main().
//
// A transfer passes its body through buffers of up to a megabyte, taken and given back thousands
// of times a second, and a large pass or publication builds tens of megabytes of small blocks
// (manifest entries, records, lines). By default glibc maps each large block anew and unmaps it
// when it is freed, and every fresh page of either kind then costs the kernel a fault: a quarter
// of an HTTPS download's time, and a fifth of a publication's where faults are dear (virtual
// machines). So large blocks stay in the heap to be reused, and the heap is reserved in one
// piece that the kernel may back with large pages, one fault for every 2 MB. Nothing changes
// where the C library is not glibc, or where the system allows no large pages.
void tune_heap();

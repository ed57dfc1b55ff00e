// shared_other: the section layout of shared for the debug programs, which need nothing beyond
// shared itself; it declares nothing.

// The precompiled GoogleTest headers are built as part of this otherwise
// empty translation unit; the test programs reuse them.

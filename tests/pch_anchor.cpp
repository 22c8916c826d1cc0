// The precompiled headers of the test code are built with this empty file.

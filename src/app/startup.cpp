// Start-up sequence shared by both front ends.

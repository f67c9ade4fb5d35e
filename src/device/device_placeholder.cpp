// Sector reader and partition tables arrive here.

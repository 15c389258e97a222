// Keeps the reference library non-empty before any routine has a reference.

// Replaced as soon as the first class of this library lands.

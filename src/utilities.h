// Uniform index draws and random rotations.
#ifndef KELVO_UTILITIES_H
#define KELVO_UTILITIES_H

#include <RcppArmadillo.h>
#include <cstdint>
#include <vector>

// Uniform integer in 0 .. n - 1 from one draw of R's uniform generator.
int random_number(int n);

// A d x d rotation matrix (orthogonal, determinant +1) from R's normal generator.
arma::mat rotation_matrix(int d);

#endif

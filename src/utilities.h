// Row gathering, uniform index draws and random rotations.
#ifndef KELVO_UTILITIES_H
#define KELVO_UTILITIES_H

#include <RcppArmadillo.h>
#include <cstdint>
#include <vector>

// Entry i is v[idx[i]], for the first `count` entries of idx.
arma::ivec get_subvector_int(const arma::ivec& v, const std::vector<std::int32_t>& idx, int count);
arma::vec get_subvector_double(const arma::vec& v, const std::vector<std::int32_t>& idx, int count);

// Uniform integer in 0 .. n - 1 from one draw of R's uniform generator.
int random_number(int n);

// A d x d rotation matrix (orthogonal, determinant +1) from R's normal generator.
arma::mat rotation_matrix(int d);

#endif

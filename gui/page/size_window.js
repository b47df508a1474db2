// The last `capacity` sizes in arrival order, and the same sizes as a multiset in a treap that
// counts its subtrees: adding a size, dropping the oldest and a rank look-up each cost O(log n),
// and nothing is ever sorted.
export function sizeWindow(capacity) {
  const ring = new Float64Array(capacity);
  let oldest = 0;
  let length = 0;
  let root = null;

  const total = (n) => (n === null ? 0 : n.total);
  const fix = (n) => {
    n.total = total(n.left) + n.count + total(n.right);
    return n;
  };
  const rotateRight = (n) => {
    const l = n.left;
    n.left = l.right;
    l.right = fix(n);
    return fix(l);
  };
  const rotateLeft = (n) => {
    const r = n.right;
    n.right = r.left;
    r.left = fix(n);
    return fix(r);
  };
  function insert(n, key) {
    if (n === null) {
      return {key, count: 1, total: 1, priority: Math.random(), left: null, right: null};
    }
    if (key === n.key) {
      n.count++;
    } else if (key < n.key) {
      n.left = insert(n.left, key);
      if (n.left.priority > n.priority) return rotateRight(n);
    } else {
      n.right = insert(n.right, key);
      if (n.right.priority > n.priority) return rotateLeft(n);
    }
    return fix(n);
  }
  // Every key of `a` is below every key of `b`.
  function join(a, b) {
    if (a === null) return b;
    if (b === null) return a;
    if (a.priority > b.priority) {
      a.right = join(a.right, b);
      return fix(a);
    }
    b.left = join(a, b.left);
    return fix(b);
  }
  function remove(n, key) {
    if (key < n.key) n.left = remove(n.left, key);
    else if (key > n.key) n.right = remove(n.right, key);
    else if (n.count > 1) n.count--;
    else return join(n.left, n.right);
    return fix(n);
  }
  // The k-th smallest size, from 0.
  function select(k) {
    let n = root;
    for (;;) {
      const left = total(n.left);
      if (k < left) {
        n = n.left;
      } else if (k < left + n.count) {
        return n.key;
      } else {
        k -= left + n.count;
        n = n.right;
      }
    }
  }

  return {
    get length() {
      return length;
    },
    // Nearest rank: the smallest size that `percent` of the window does not exceed.
    quantile: (percent) => select(Math.max(1, Math.ceil((percent * length) / 100)) - 1),
    push(size) {
      if (length === capacity) {
        root = remove(root, ring[oldest]);
        ring[oldest] = size;
        oldest = (oldest + 1) % capacity;
      } else {
        ring[(oldest + length) % capacity] = size;
        length++;
      }
      root = insert(root, size);
    },
    clear() {
      oldest = 0;
      length = 0;
      root = null;
    },
  };
}

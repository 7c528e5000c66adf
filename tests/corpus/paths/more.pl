'more';

our $nested = 'nested';
1;

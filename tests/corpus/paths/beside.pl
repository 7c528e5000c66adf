sub beside { 'beside' }
1;

export { AIGenerateScreen } from './AIGenerateScreen';
